// The page's services: one instance of each, made once from its dependencies
// and handed to the screens through a React context. Screens reach them with
// `useServices()`; tests build their own set with doubles in place of the
// host-facing parts.
import { createContext, createElement, useContext, type ReactNode } from "react";

import { pageHost, type HostBridge, type HostEvent } from "../vault/bridge";
import { nostrService, type NostrService } from "../nostr/service";
import { pageUnwrapper } from "../nostr/unwrap-pool";
import { warmMining } from "../nostr/pow-pool";
import { createIdentity, createVault, createVaultStorage, type Identity, type StorageBackend, type Vault } from "../vault";
import { createConversationEngine, type ConversationEngine } from "../conversations/engine";
import { loadMls } from "../conversations/mlsModule";
import type { Outbox } from "../conversations/outbox";
import { logger } from "../vault/logger";
import { MemoryStorage, type PageStorage } from "../conversations/storage";
import type { StorageProblems } from "../conversations/storageProblems";
import { publishRelayList } from "../nostr/nip65";
import { ConnectivityContext, createConnectivity, type ConnectivityService } from "./app/connectivity";
import {
  createProfilePublisher,
  UNPUBLISHED_PROFILE_RECORD,
  type ProfilePublisher,
  type UnpublishedProfileMark,
} from "./app/profilePublisher";

// ---------------------------------------------------------------------------
// What the interface needs of each layer, by the layer's own names.

export type { StorageBackend };

/** How an attempt to open the vault with a password ended. */
export type VaultOpenOutcome = "opened" | "wrong-password" | "unreadable" | "salt-missing";

/**
 * Tells a failed vault open caused by a wrong password from a vault that
 * cannot be read at all (damaged, truncated, not a vault file, unreadable
 * file or salt) and from a vault whose salt file is gone. The host answers a
 * password that does not open the file with "wrong password or damaged vault
 * file", and a vault file without its salt file with "the salt file is
 * missing (<path>)…"; every other failure means the password was never
 * checked.
 */
export function classifyVaultOpenFailure(error: unknown): Exclude<VaultOpenOutcome, "opened"> {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  if (/salt file is missing/i.test(text)) return "salt-missing";
  return /wrong password/i.test(text) ? "wrong-password" : "unreadable";
}

/** The salt file's path named in the host's "salt file is missing" text, if any. */
export function missingSaltPath(error: unknown): string | null {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  const m = /salt file is missing \(([^)]*)\)/i.exec(text);
  return m ? m[1] : null;
}

export interface Services {
  host: HostBridge;
  vault: Vault;
  keys: Identity;
  /** The storage backend over the vault's records. */
  vaultStorage: StorageBackend;
  nostr: NostrService;
  engine: ConversationEngine;
  publishRelayList(secretKeyHex: string): Promise<void>;
  /** Registers a handler for a host event; resolves with its removal. */
  listenHostEvent<T>(event: string, handler: (payload: T) => void): Promise<() => void>;
  /** Page storage, where a key from before the vault may lie. */
  pageStorage: Pick<Storage, "getItem">;
  /** The user's profile publication, retried in the background and at later starts. */
  profile: ProfilePublisher;
  /** Page-life start-up flags (reset only by a page load). */
  startup: { keyPackagePublished: boolean; relayListPublished: boolean };
  /** Whether the relays can be reached, and if not why (for the offline sign); absent in some test sets. */
  connectivity?: ConnectivityService;
  /**
   * Begins what the start after the unlock needs and no key: the MLS module,
   * the unwrap and mining workers, the relay connections. Called while the
   * PIN is typed.
   */
  warmUp?(): void;
}

// ---------------------------------------------------------------------------
// The page's own set.

/** The "profile not yet published" mark as a record of the vault. */
export function vaultProfileMark(vault: Vault): UnpublishedProfileMark {
  return {
    read: () => vault.getVaultRecord(UNPUBLISHED_PROFILE_RECORD),
    write: (text) => vault.setVaultRecord(UNPUBLISHED_PROFILE_RECORD, text),
    clear: () => vault.removeVaultRecord(UNPUBLISHED_PROFILE_RECORD),
    clearLater: () => vault.removeVaultRecord(UNPUBLISHED_PROFILE_RECORD, { save: false }),
    record: (text) => [UNPUBLISHED_PROFILE_RECORD, text],
  };
}

export function hostEventListener(host: HostBridge) {
  return <T>(event: string, handler: (payload: T) => void) =>
    host.listen<T>(event, (e: HostEvent<T>) => handler(e.payload));
}

// Host commands whose duration the page keeps in its performance timeline
// (a few per run), so the start-up can be measured in the real program: the
// vault's key derivation and the database's.
const TIMED_COMMANDS = new Set(["plugin:vault|initialize", "db_init"]);

function timed(host: HostBridge): HostBridge {
  if (typeof performance === "undefined" || typeof performance.measure !== "function") return host;
  return {
    invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
      if (!TIMED_COMMANDS.has(cmd)) return host.invoke<T>(cmd, args);
      const start = performance.now();
      const result = host.invoke<T>(cmd, args);
      const done = () => {
        try {
          performance.measure(`zelvor ${cmd}`, { start, end: performance.now() });
        } catch {
          // timing is best effort
        }
      };
      result.then(done, done);
      return result;
    },
    listen: (event, cb) => host.listen(event, cb),
  };
}

/**
 * The vault's records as the MLS state's store, with a write refused for a
 * full disk told on the screen (the write still fails for its caller).
 */
export function reportingStorage(inner: StorageBackend, problems: StorageProblems): StorageBackend {
  return {
    getItem: (key) => inner.getItem(key),
    async setItem(key, value) {
      try {
        await inner.setItem(key, value);
      } catch (error) {
        problems.noteFailure(error instanceof Error ? error.message : String(error), "vault");
        throw error;
      }
      problems.spaceAgain("vault");
    },
    async setItems(records, handedOver) {
      try {
        await inner.setItems(records, handedOver);
      } catch (error) {
        problems.noteFailure(error instanceof Error ? error.message : String(error), "vault");
        throw error;
      }
      problems.spaceAgain("vault");
    },
    removeItem: (key) => inner.removeItem(key),
  };
}

function pageStorageOrMemory(): PageStorage {
  try {
    if (typeof localStorage !== "undefined") return localStorage;
  } catch {
    // storage refused (private mode, policy)
  }
  return new MemoryStorage();
}

/**
 * What the program awaits after its last window closed, before it ends (it
 * bounds the wait itself): the messages queued are sent.
 */
export function installBeforeExit(target: object, outbox: Pick<Outbox, "whenSent">): void {
  Object.defineProperty(target, "__ZELVOR_BEFORE_EXIT__", {
    value: () => outbox.whenSent(),
    configurable: true,
  });
}

/** Builds the page's services over the program's host bridge. */
export function createPageServices(bridge: HostBridge = pageHost): Services {
  const host = timed(bridge);
  const nostr = nostrService;
  // Incoming gift wraps open on the page's workers, a backlog side by side.
  const unwrapper = pageUnwrapper(globalThis.navigator?.hardwareConcurrency);
  nostr.setUnwrapper(unwrapper);
  const vault = createVault(host);
  const keys = createIdentity(vault);
  const pageStorage = pageStorageOrMemory();
  const engine = createConversationEngine({ host, loadMls: () => loadMls(), nostr, pageStorage });
  // The module holds nothing of the user's until a state is loaded into it:
  // it loads while the vault opens, so the start after it does not wait.
  engine.mls.loadMlsModule().catch((error) => logger.error("[Zelvor] The MLS module did not load:", error));
  // The folder that a "disk full" line names.
  host
    .invoke<string>("get_effective_data_dir")
    .then((dir) => engine.problems.setFolder(typeof dir === "string" && dir !== "" ? dir : null))
    .catch(() => undefined);
  const listenHostEvent = hostEventListener(host);
  installBeforeExit(globalThis, engine.outbox);
  return {
    host,
    vault,
    keys,
    vaultStorage: reportingStorage(createVaultStorage(vault), engine.problems),
    connectivity: createConnectivity({ pool: nostr.pool, listenHostEvent }),
    nostr,
    engine,
    publishRelayList: (secretKeyHex) => publishRelayList(secretKeyHex, nostr),
    profile: createProfilePublisher((profile, sk) => nostr.publishProfile(profile, sk), vaultProfileMark(vault)),
    listenHostEvent,
    pageStorage,
    startup: { keyPackagePublished: false, relayListPublished: false },
    warmUp() {
      engine.mls.loadMlsModule().catch(() => undefined);
      unwrapper?.warm();
      warmMining();
      nostr.initialize().catch((error) => logger.error("[Zelvor] Failed to initialize NostrService:", error));
    },
  };
}

// ---------------------------------------------------------------------------
// React access.

const ServicesContext = createContext<Services | null>(null);

export function ServicesProvider({ services, children }: { services: Services; children?: ReactNode }) {
  return createElement(
    ServicesContext.Provider,
    { value: services },
    createElement(ConnectivityContext.Provider, { value: services.connectivity ?? null }, children),
  );
}

export function useServices(): Services {
  const s = useContext(ServicesContext);
  if (!s) throw new Error("useServices must be used within a ServicesProvider");
  return s;
}
