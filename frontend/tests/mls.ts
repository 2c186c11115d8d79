// Fresh engines of the real compiled MLS module for tests: the compiled code
// is read once from mls-engine/dist and every call gives an independent engine.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { instantiateMls, type MlsModule } from "../conversations/mlsModule";

let binary: Uint8Array | null = null;

export function mlsBinary(): Uint8Array {
  if (!binary) binary = readFileSync(fileURLToPath(new URL("../../mls-engine/dist/mls_wasm_bg.wasm", import.meta.url)));
  return binary;
}

/** A fresh engine; its operations sit on a plain object, so that tests can spy on them. */
export async function loadTestMls(): Promise<MlsModule> {
  return { ...(await instantiateMls({ wasmBinary: mlsBinary() })) };
}
