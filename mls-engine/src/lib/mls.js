// Typed interface of the compiled MLS engine: loads the module once and
// offers its eighteen operations. Every operation but is_initialized,
// has_group, greet and init_panic_hook answers with a fresh MlsResult object
// whose three keys are always present; a successful decrypt_message adds
// `sender`, the hex of the sending member's credential identity, and
// `epoch` and `generation`, the epoch and the sender's generation the message
// was encrypted under (within one epoch, the order the sender wrote in).
//
// The loader and the compiled code live in ../../dist/ (mls_wasm.js and
// mls_wasm_bg.wasm); the loader is imported on demand so that bundlers emit
// it as an asset of its own.

const FAULT = -1;
const FAILURE = 0;
const SUCCESS = 1;
const FALSE = 2;
const TRUE = 3;
const TEXT = 4;
const NOTHING = 5;
const DECRYPTED = 7;
const DECRYPTED_AT = 8;

const encoder = new TextEncoder();
const strictDecoder = new TextDecoder('utf-8', { fatal: true });

// A call's arguments cross as one buffer of fields, each a 4-byte big-endian
// length and its bytes. Texts are encoded straight into the module's memory
// (a snapshot is megabytes long), byte arrays copied once.
function field(value) {
  if (value instanceof Uint8Array || typeof value === 'string') return value;
  if (typeof value === 'number') {
    const b = new Uint8Array(4);
    new DataView(b.buffer).setUint32(0, value >>> 0, false);
    return b;
  }
  throw new TypeError('unsupported argument');
}

// Room for the fields: a UTF-16 code unit takes at most three UTF-8 bytes.
function room(fields) {
  return fields.reduce((n, f) => n + 4 + (typeof f === 'string' ? f.length * 3 : f.length), 0);
}

// Writes the fields at `at` in `heap`; returns the end.
function pack(fields, heap, at) {
  for (const f of fields) {
    let n;
    if (typeof f === 'string') {
      n = encoder.encodeInto(f, heap.subarray(at + 4, at + 4 + f.length * 3)).written;
    } else {
      heap.set(f, at + 4);
      n = f.length;
    }
    heap[at] = n >>> 24;
    heap[at + 1] = (n >>> 16) & 255;
    heap[at + 2] = (n >>> 8) & 255;
    heap[at + 3] = n & 255;
    at += 4 + n;
  }
  return at;
}

function makeResult(success, data, error) {
  return { success, data, error };
}

function bind(mod) {
  const call = (op, ...args) => {
    const opBytes = encoder.encode(op + '\0');
    const fields = args.map(field);
    const opPtr = mod._zmls_alloc(opBytes.length);
    const inPtr = mod._zmls_alloc(room(fields));
    let code;
    try {
      // Read the view after the allocations, which may grow the memory.
      const heap = mod.HEAPU8;
      heap.set(opBytes, opPtr);
      const end = pack(fields, heap, inPtr);
      code = mod._zmls_call(opPtr, inPtr, end - inPtr);
    } finally {
      mod._zmls_free(opPtr);
      mod._zmls_free(inPtr);
    }
    const ptr = mod._zmls_out_ptr();
    const len = mod._zmls_out_len();
    const text = strictDecoder.decode(mod.HEAPU8.subarray(ptr, ptr + len));
    switch (code) {
      case SUCCESS: return makeResult(true, text, undefined);
      case DECRYPTED: {
        // "<sender hex>:<plaintext>": hex holds no colon.
        const at = text.indexOf(':');
        const result = makeResult(true, text.slice(at + 1), undefined);
        result.sender = text.slice(0, at);
        return result;
      }
      case DECRYPTED_AT: {
        // "<sender hex>:<epoch>:<generation>:<plaintext>": none of the first three holds a colon.
        const a = text.indexOf(':');
        const b = text.indexOf(':', a + 1);
        const c = text.indexOf(':', b + 1);
        const result = makeResult(true, text.slice(c + 1), undefined);
        result.sender = text.slice(0, a);
        result.epoch = Number(text.slice(a + 1, b));
        result.generation = Number(text.slice(b + 1, c));
        return result;
      }
      case FAILURE: return makeResult(false, undefined, text);
      case TRUE: return true;
      case FALSE: return false;
      case TEXT: return text;
      case NOTHING: return undefined;
      case FAULT: throw new Error(text);
      default: throw new Error('MLS module: ' + text);
    }
  };
  const bytes = (v) => (v instanceof Uint8Array ? v : Uint8Array.from(v ?? []));
  return Object.freeze({
    init_mls: (identity) => call('init_mls', bytes(identity)),
    is_initialized: () => call('is_initialized'),
    generate_key_package: () => call('generate_key_package'),
    create_group: (groupId) => call('create_group', String(groupId)),
    add_member: (groupId, keyPackage) => call('add_member', String(groupId), String(keyPackage)),
    add_members_batch: (groupId, keyPackagesJson) =>
      call('add_members_batch', String(groupId), String(keyPackagesJson)),
    process_welcome: (groupId, welcome) => call('process_welcome', String(groupId), String(welcome)),
    encrypt_message: (groupId, plaintext) => call('encrypt_message', String(groupId), String(plaintext)),
    decrypt_message: (groupId, ciphertext, expectedSender) =>
      expectedSender === undefined || expectedSender === null
        ? call('decrypt_message', String(groupId), String(ciphertext))
        : call('decrypt_message', String(groupId), String(ciphertext), String(expectedSender)),
    get_group_epoch: (groupId) => call('get_group_epoch', String(groupId)),
    get_group_member_count: (groupId) => call('get_group_member_count', String(groupId)),
    get_group_members: (groupId) => call('get_group_members', String(groupId)),
    has_group: (groupId) => call('has_group', String(groupId)),
    remove_group: (groupId) => call('remove_group', String(groupId)),
    export_group_secret: (groupId, label, context, length) =>
      call('export_group_secret', String(groupId), String(label), bytes(context), Number(length)),
    save_state: () => call('save_state'),
    load_state: (snapshot) => call('load_state', String(snapshot)),
    greet: () => call('greet'),
    init_panic_hook: () => call('init_panic_hook'),
  });
}

/**
 * Instantiates a fresh engine. `options.wasmBinary` supplies the compiled
 * code directly (for runtimes without fetch of the page's assets); otherwise
 * the loader fetches mls_wasm_bg.wasm beside itself.
 */
export async function instantiateMls(options = {}) {
  const { default: createMlsModule } = await import('../../dist/mls_wasm.js');
  const moduleOptions = {};
  if (options.wasmBinary) moduleOptions.wasmBinary = options.wasmBinary;
  const mod = await createMlsModule(moduleOptions);
  const api = bind(mod);
  startOnce(mod);
  return api;
}

function startOnce(mod) {
  const op = encoder.encode('start\0');
  const p = mod._zmls_alloc(op.length);
  mod.HEAPU8.set(op, p);
  try {
    mod._zmls_call(p, 0, 0);
  } finally {
    mod._zmls_free(p);
  }
}

let shared = null;

/** The page's one engine: loaded on first use, the same handle afterwards. */
export function loadMls(options = {}) {
  if (!shared) shared = instantiateMls(options);
  return shared;
}
