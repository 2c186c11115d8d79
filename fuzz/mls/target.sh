# The MLS decoders: key packages, Welcomes and messages, directly and through
# the engine's operations (fuzz_decoders.cpp).
FUZZ_FLAGS=(-max_len=8192)

# Seeds: a real key package, Welcome, commit and message from the engine
# (its WebAssembly build, which the page runs).
seed() {
  local wasm="$ZELVOR_ROOT/mls-engine/dist/mls_wasm_bg.wasm"
  [ -f "$wasm" ] || { log "mls: no $wasm (build the engine first)"; return 1; }
  node --input-type=module -e "
    import { readFile, writeFile } from 'node:fs/promises';
    import { instantiateMls } from '$ZELVOR_ROOT/mls-engine/src/lib/mls.js';
    console.log = () => {};
    const bin = await readFile('$wasm');
    const a = await instantiateMls({ wasmBinary: bin }), b = await instantiateMls({ wasmBinary: bin });
    a.init_mls(new Uint8Array([1])); b.init_mls(new Uint8Array([2]));
    a.create_group('g');
    const kp = b.generate_key_package().data;
    const add = JSON.parse(a.add_member('g', kp).data);
    b.process_welcome('g', add.welcome);
    const msg = a.encrypt_message('g', 'hello').data;
    const put = (tag, b64, name) => writeFile('$1/' + name,
      Buffer.concat([Buffer.from([tag]), Buffer.from(b64, 'base64')]));
    await put(0, kp, 'kp'); await put(1, add.welcome, 'welcome');
    await put(2, msg, 'message'); await put(2, add.commit, 'commit');
  "
}
