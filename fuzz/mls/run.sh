#!/usr/bin/env bash
# Builds and runs the libFuzzer target over the MLS decoders (not part of CI).
#   fuzz/mls/run.sh [seconds] [libFuzzer flags...]   (default 600 seconds)
# The engine is built from its own CMake project with the sanitizers, so the
# target always links the library's current sources.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
source "$ZELVOR_ROOT/fuzz/lib/mls.sh"
SECS="${1:-600}"
shift $(( $# > 0 ? 1 : 0 ))
OUT="$ZELVOR_BUILD/mls-fuzz"
mkdir -p "$OUT/corpus"
fuzz_build_engine "$OUT"
fuzz_build_target "$OUT" "$ZELVOR_ROOT/fuzz/mls/fuzz_decoders.cpp" fuzz_decoders
# Seeds: a real key package, Welcome and message from the engine.
if [ -z "$(ls -A "$OUT/corpus")" ]; then
  node --input-type=module -e "
    import { readFile, writeFile } from 'node:fs/promises';
    import { instantiateMls } from '$ZELVOR_ROOT/mls-engine/src/lib/mls.js';
    console.log = () => {};
    const bin = await readFile('$ZELVOR_ROOT/mls-engine/dist/mls_wasm_bg.wasm');
    const a = await instantiateMls({ wasmBinary: bin }), b = await instantiateMls({ wasmBinary: bin });
    a.init_mls(new Uint8Array([1])); b.init_mls(new Uint8Array([2]));
    a.create_group('g');
    const kp = b.generate_key_package().data;
    const add = JSON.parse(a.add_member('g', kp).data);
    b.process_welcome('g', add.welcome);
    const msg = a.encrypt_message('g', 'hello').data;
    const put = (tag, b64, name) => writeFile('$OUT/corpus/' + name,
      Buffer.concat([Buffer.from([tag]), Buffer.from(b64, 'base64')]));
    await put(0, kp, 'kp'); await put(1, add.welcome, 'welcome');
    await put(2, msg, 'message'); await put(2, add.commit, 'commit');
  " || log "no seed corpus (build the module first)"
fi
"$OUT/fuzz_decoders" -max_total_time="$SECS" -max_len=8192 "$@" "$OUT/corpus"
