import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { isShellRuntime as pageIsShellRuntime } from "../../vault/bridge";
import { logger } from "../../vault/logger";
import { DataViewsProvider } from "../../conversations/dataViews";
import { useServices } from "../services";
import { ShellRequiredScreen } from "../screens/shell-required/ShellRequiredScreen";
import { startMessageSyncLoop } from "./startLoop";

export interface DatabaseContextValue {
  /** The database is open. */
  ready: boolean;
  /** Opens the database once the vault is open; returns at once when it is. */
  initializeDb(): Promise<void>;
}

const DatabaseContext = createContext<DatabaseContextValue | null>(null);

export function useDatabase(): DatabaseContextValue {
  const value = useContext(DatabaseContext);
  if (!value) throw new Error("useDatabase must be used within a DatabaseProvider");
  return value;
}

/**
 * Owns the database start and, once the database is open, the start loop of
 * the messaging services. Outside the program's own window it shows only the
 * shell-required screen and touches nothing.
 */
export function DatabaseProvider({
  children,
  isShellRuntime = pageIsShellRuntime,
}: {
  children?: ReactNode;
  isShellRuntime?: () => boolean;
}) {
  const services = useServices();
  const [inShell] = useState(() => isShellRuntime());
  const [ready, setReady] = useState(false);
  const readyRef = useRef(false);
  const running = useRef<Promise<void> | null>(null);

  const initializeDb = useCallback((): Promise<void> => {
    if (readyRef.current) return Promise.resolve();
    // Callers never overlap by design; a second call meanwhile shares the run.
    if (running.current) return running.current;
    const run = (async () => {
      const { vault, keys, engine, nostr } = services;
      if (vault.isVaultUnlocked()) {
        engine.mls.setStorageBackend(services.vaultStorage);
        logger.log("[Zelvor] Vault storage backend in place");
      }
      const key = await keys.getDbEncryptionKey();
      await engine.db.dbInit(key);
      logger.log("[Zelvor] Encrypted database initialized");
      readyRef.current = true;
      setReady(true);
      nostr.initialize().catch((error) => logger.error("[Zelvor] Failed to initialize NostrService:", error));
    })();
    running.current = run;
    run.then(
      () => (running.current = null),
      () => (running.current = null),
    );
    return run;
  }, [services]);

  // The provider's own start: only when the vault is already open.
  useEffect(() => {
    if (!inShell) {
      logger.warn("[Zelvor] Database unavailable outside the native shell");
      return;
    }
    if (!services.vault.isVaultUnlocked()) {
      logger.log("[Zelvor] Vault not open yet; the database starts after unlock or onboarding");
      return;
    }
    initializeDb().catch((error) => logger.error("[Zelvor] Init failed:", error));
  }, [inShell, services, initializeDb]);

  useEffect(() => {
    if (!ready) return;
    return startMessageSyncLoop(services);
  }, [ready, services]);

  const value = useMemo<DatabaseContextValue>(
    () => ({ ready, initializeDb }),
    [ready, initializeDb],
  );

  if (!inShell) return <ShellRequiredScreen />;
  return (
    <DatabaseContext.Provider value={value}>
      <DataViewsProvider db={services.engine.db}>{children}</DataViewsProvider>
    </DatabaseContext.Provider>
  );
}
