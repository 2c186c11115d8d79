// Counts the compiled engine's calls out through Emscripten's exception
// trampolines (its invoke_* imports): each one leaves WebAssembly for
// JavaScript and comes back. Only when ZMLS_CROSSINGS=1, for the wrappers
// slow every call down: a counting run is separate from the timed ones.
// Import before the module is instantiated.
export const counting = process.env.ZMLS_CROSSINGS === '1';
let count = 0;
if (counting) {
  const instantiate = WebAssembly.instantiate;
  const wrapped = new Set();
  WebAssembly.instantiate = (source, imports) => {
    for (const ns of Object.values(imports ?? {})) {
      if (wrapped.has(ns)) continue;
      wrapped.add(ns);
      for (const [name, fn] of Object.entries(ns))
        if (name.startsWith('invoke_') && typeof fn === 'function')
          ns[name] = (...args) => {
            count++;
            return fn(...args);
          };
    }
    return instantiate.call(WebAssembly, source, imports);
  };
}
export const crossings = () => count;
