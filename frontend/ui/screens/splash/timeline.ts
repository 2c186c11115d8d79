// The splash's wait for Tor: timed status texts, the "tor-ready" event and
// the fallback after 15 s. `onReady` is called exactly once per wait.
import { logger } from "../../../vault/logger";

export const SPLASH_STAGES: readonly { at: number; text: string }[] = [
  { at: 1000, text: "Starting secure connection..." },
  { at: 3000, text: "Connecting to Tor network..." },
  { at: 6000, text: "Almost there..." },
];
export const SPLASH_FIRST_TEXT = "Initializing...";
export const TOR_READY_DELAY_MS = 500;
export const SPLASH_FALLBACK_MS = 15000;
export const FALLBACK_READY_DELAY_MS = 300;
/** Tor had not bootstrapped by the end of the wait; the window goes on and its offline sign names Tor. */
export const TOR_STILL_CONNECTING = "Tor is still connecting...";
/** The host reported that Tor is down (it could not be started, or it ended); the host starts it again. */
export const TOR_NOT_RUNNING = "Tor is not running";

export interface SplashWaitDeps {
  listen(handler: (payload: unknown) => void): Promise<() => void>;
  setStatus(text: string): void;
  onReady(): void;
}

/** Starts the wait; the returned operation ends it and cancels everything pending. */
export function startSplashWait(deps: SplashWaitDeps): () => void {
  let ended = false; // the wait is over (event or fallback)
  let disposed = false;
  let unlisten: (() => void) | null = null;
  const stageTimers: ReturnType<typeof setTimeout>[] = [];
  let readyTimer: ReturnType<typeof setTimeout> | null = null;
  let fallback: ReturnType<typeof setTimeout> | undefined;

  const endWait = () => {
    ended = true;
    for (const t of stageTimers) clearTimeout(t);
    clearTimeout(fallback);
  };
  const readyAfter = (ms: number) => {
    readyTimer = setTimeout(() => {
      readyTimer = null;
      if (!disposed) deps.onReady();
    }, ms);
  };

  deps.setStatus(SPLASH_FIRST_TEXT);

  deps
    .listen((payload) => {
      if (disposed) return;
      logger.log("[Splash] Tor ready event received:", payload);
      if (ended) return;
      endWait();
      deps.setStatus(payload === true ? "Connected!" : TOR_NOT_RUNNING);
      readyAfter(TOR_READY_DELAY_MS);
    })
    .then(
      (off) => {
        if (disposed) off();
        else unlisten = off;
      },
      (error) => logger.warn("[Splash] Could not listen for tor-ready:", error),
    );

  for (const stage of SPLASH_STAGES) {
    stageTimers.push(setTimeout(() => deps.setStatus(stage.text), stage.at));
  }
  fallback = setTimeout(() => {
    if (ended) return;
    logger.log("[Splash] Fallback timeout - proceeding anyway");
    endWait();
    deps.setStatus(TOR_STILL_CONNECTING);
    readyAfter(FALLBACK_READY_DELAY_MS);
  }, SPLASH_FALLBACK_MS);

  return () => {
    if (disposed) return;
    disposed = true;
    endWait();
    if (readyTimer !== null) clearTimeout(readyTimer);
    readyTimer = null;
    unlisten?.();
    unlisten = null;
  };
}
