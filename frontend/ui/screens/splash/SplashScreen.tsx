import { useEffect, useRef, useState } from "react";

import { Logo } from "../../components/Logo";
import { useServices } from "../../services";
import { SPLASH_FIRST_TEXT, startSplashWait } from "./timeline";

/** Hides the page's CSS-only splash; the element stays in the page. */
function hideNativeSplash(): void {
  const el = document.getElementById("native-splash");
  if (el) el.style.display = "none";
}

/** The start-up splash: waits for Tor, then calls `onReady` once. */
export function SplashScreen({ onReady }: { onReady(): void }) {
  const { listenHostEvent } = useServices();
  const [status, setStatus] = useState(SPLASH_FIRST_TEXT);
  const onReadyRef = useRef(onReady);
  onReadyRef.current = onReady;

  useEffect(() => {
    hideNativeSplash();
    return startSplashWait({
      listen: (handler) => listenHostEvent<unknown>("tor-ready", handler),
      setStatus,
      onReady: () => onReadyRef.current(),
    });
  }, [listenHostEvent]);

  return (
    <div className="splash" data-screen="splash">
      <Logo size={96} />
      <h1 className="splash-title">Zelvor</h1>
      <div className="splash-status">
        <span className="spinner" aria-hidden="true" />
        <span data-testid="splash-status" role="status">
          {status}
        </span>
      </div>
      <p className="splash-footer">Secure messaging over Nostr</p>
    </div>
  );
}
