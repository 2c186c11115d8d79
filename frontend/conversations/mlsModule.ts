// The page's MLS engine: the compiled module and its loader, which the build
// emits as assets of their own ("mls_wasm-<tag>.js" beside the main script,
// "mls_wasm_bg-<tag>.wasm"). The loader is imported on first use only.
import { instantiateMls } from "../../mls-engine/src/lib/mls.js";

export { instantiateMls, loadMls } from "../../mls-engine/src/lib/mls.js";
export type { DecryptResult, MlsLoadOptions, MlsModule, MlsResult } from "../../mls-engine/src/lib/mls.js";

export interface AutomationAccess {
  instantiateMls: typeof instantiateMls;
}

declare global {
  interface Window {
    __ZELVOR_AUTOMATION__?: AutomationAccess;
  }
}

// Only while a WebDriver session controls the page (the program was started
// with --automation by WebKitWebDriver): offers fresh, empty engines to the
// driver's scripts, so that the module as the page loads it can be driven
// from outside. Never the page's own engine, which holds the user's groups.
export function offerEnginesToAutomation(): void {
  if (typeof window === "undefined" || typeof navigator === "undefined" || navigator.webdriver !== true) return;
  if (window.__ZELVOR_AUTOMATION__) return;
  Object.defineProperty(window, "__ZELVOR_AUTOMATION__", {
    value: Object.freeze({ instantiateMls }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}
