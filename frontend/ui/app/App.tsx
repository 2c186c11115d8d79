import { useCallback, useRef, useState } from "react";
import { BrowserRouter } from "react-router-dom";

import { logger } from "../../vault/logger";
import { useServices } from "../services";
import { SplashScreen } from "../screens/splash/SplashScreen";
import { StartFailedScreen } from "../screens/start-failed/StartFailedScreen";
import { UnlockScreen } from "../screens/unlock/UnlockScreen";
import { VaultMissingScreen } from "../screens/vault-missing/VaultMissingScreen";
import { useDatabase } from "./DatabaseProvider";
import { AppRoutes } from "./routes";
import { resolveStartupState, type AppState } from "./startup";

/** The states of the page: splash, unlock, ready (the routes), or a start that failed. */
export function App({ router: Router = BrowserRouter }: { router?: typeof BrowserRouter }) {
  const services = useServices();
  const { initializeDb } = useDatabase();
  const [state, setState] = useState<AppState>("splash");
  const [unlockMessage, setUnlockMessage] = useState<string | undefined>(undefined);
  const resolving = useRef(false);

  const decide = useCallback(
    () =>
      resolveStartupState(services, initializeDb).then(
        (outcome) => {
          setUnlockMessage(outcome.unlockMessage);
          setState(outcome.state);
        },
        (error) => {
          logger.error("[App] Start-up decision failed:", error);
          setState("start-failed");
        },
      ),
    [services, initializeDb],
  );

  const onSplashReady = useCallback(() => {
    if (resolving.current) return;
    resolving.current = true;
    void decide();
  }, [decide]);

  const finishUnlock = useCallback(async () => {
    await initializeDb();
    setState("ready");
  }, [initializeDb]);

  if (state === "splash") return <SplashScreen onReady={onSplashReady} />;
  if (state === "start-failed") return <StartFailedScreen onRetry={decide} />;
  if (state === "vault-missing") return <VaultMissingScreen onRetry={decide} onNewIdentity={() => setState("ready")} />;
  if (state === "unlock") return <UnlockScreen onUnlocked={finishUnlock} initialMessage={unlockMessage} />;
  return (
    <Router>
      <AppRoutes />
    </Router>
  );
}
