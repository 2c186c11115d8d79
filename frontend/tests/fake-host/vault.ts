// An in-memory stand-in for the host's vault side: the "vault" plugin's
// commands, the vault-file and PIN-flag commands, the data-directory command
// and the path plugin's commands. It keeps a fake disk (vault files keyed by
// path, each under the password it was saved with) beside the vaults held in
// memory, and answers the way the program does: a missing file opens empty,
// an existing one only with its password, `save` writes the held vault.
//
// Faults are injected per command with `failOn`, and commands can be held
// (to test what overlaps) with `hold`. `calls` records every command with a
// copy of its arguments.
//
// To combine it with other doubles, route by `handles`:
//   const host = { invoke: (c, a) => vault.handles(c) ? vault.invoke(c, a) : db.invoke(c, a), listen };
import type { HostBridge, HostEvent, InvokeOptions } from "../../vault/bridge";

export const FAKE_DATA_DIR = "/home/user/.local/share/zelvor-test";
export const FAKE_APP_DATA_DIR = "/home/user/.local/share/org.zelvor.app";

type Records = Map<string, number[]>;
type Clients = Map<string, Records>;

export interface FakeVaultFile {
  password: string;
  clients: Clients;
}

interface HeldVault {
  password: string;
  clients: Clients;
}

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
  options?: InvokeOptions;
}

/** Decides whether a call fails: return an error text (or value) to fail it, undefined to let it run. */
export type FaultRule = (args: Record<string, unknown>, call: FakeCall) => unknown;

export interface FakeVaultHostOptions {
  /** What `get_effective_data_dir` answers; null makes it fail. */
  dataDir?: string | null;
  /** What `plugin:path|resolve_directory` answers for directory 14. */
  appDataDir?: string;
}

const VAULT_COMMANDS = new Set([
  "plugin:vault|initialize",
  "plugin:vault|load_client",
  "plugin:vault|create_client",
  "plugin:vault|save",
  "plugin:vault|get_store_record",
  "plugin:vault|save_store_record",
  "plugin:vault|remove_store_record",
  "plugin:vault|change_password",
]);

const OTHER_COMMANDS = new Set([
  "get_effective_data_dir",
  "vault_file_exists",
  "pin_flag_exists",
  "database_file_exists",
  "set_pin_flag",
  "delete_vault_file",
  "plugin:path|join",
  "plugin:path|resolve_directory",
]);

function cloneClients(c: Clients): Clients {
  return new Map([...c].map(([name, recs]) => [name, new Map([...recs].map(([k, v]) => [k, [...v]]))]));
}

function text(args: Record<string, unknown>, key: string): string {
  const v = args[key];
  if (typeof v !== "string") throw `missing text argument \`${key}\``;
  return v;
}

// A record value in either of the forms the host takes: an array of byte
// numbers or a canonical base64 text.
function recordValue(value: unknown): number[] | null {
  // (A view made in another realm, such as the test DOM's encoder, is one too.)
  if (ArrayBuffer.isView(value)) return [...new Uint8Array(value.buffer, value.byteOffset, value.byteLength)];
  if (typeof value === "string") {
    const bytes = Buffer.from(value, "base64");
    return bytes.toString("base64") === value ? [...bytes] : null;
  }
  if (!Array.isArray(value) || value.some((b) => !Number.isInteger(b) || b < 0 || b > 255)) return null;
  return [...(value as number[])];
}

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder();

export class FakeVaultHost implements HostBridge {
  readonly files = new Map<string, FakeVaultFile>();
  readonly held = new Map<string, HeldVault>();
  readonly calls: FakeCall[] = [];
  pinFlag = false;
  /** A database of an earlier run lies in the data folder. */
  databaseFile = false;
  dataDir: string | null;
  appDataDir: string;
  /** Number of vault file writes (`save` and `change_password`). */
  writes = 0;

  private faults = new Map<string, FaultRule[]>();
  private holds = new Map<string, Array<{ gate: Promise<void>; started: () => void }>>();

  constructor(options: FakeVaultHostOptions = {}) {
    this.dataDir = options.dataDir === undefined ? FAKE_DATA_DIR : options.dataDir;
    this.appDataDir = options.appDataDir ?? FAKE_APP_DATA_DIR;
  }

  /** The vault file's path in the data directory. */
  get vaultPath(): string {
    return `${this.dataDir ?? this.appDataDir}/zelvor.hold`;
  }

  handles(cmd: string): boolean {
    return VAULT_COMMANDS.has(cmd) || OTHER_COMMANDS.has(cmd);
  }

  /**
   * Makes calls of `cmd` fail. Without a rule every call fails with `error`;
   * with one, a call fails when the rule returns something (that is then
   * the error). Returns the operation that removes the fault.
   */
  failOn(cmd: string, error: unknown = "injected failure", rule?: FaultRule): () => void {
    const r: FaultRule = rule ?? (() => error);
    const list = this.faults.get(cmd) ?? [];
    list.push(r);
    this.faults.set(cmd, list);
    return () => {
      const l = this.faults.get(cmd);
      if (l) this.faults.set(cmd, l.filter((x) => x !== r));
    };
  }

  /** Makes the next call of `cmd` wait until `release` is called. `started` resolves when that call arrives. */
  hold(cmd: string): { release: () => void; started: Promise<void> } {
    let release!: () => void;
    let started!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const startedP = new Promise<void>((r) => (started = r));
    const list = this.holds.get(cmd) ?? [];
    list.push({ gate, started });
    this.holds.set(cmd, list);
    return { release, started: startedP };
  }

  /** Writes a vault file directly, as an earlier run would have left it. */
  putFile(records: Record<string, string>, password: string, path = this.vaultPath, client = "zelvor"): void {
    const recs: Records = new Map(Object.entries(records).map(([k, v]) => [k, Array.from(utf8.encode(v))]));
    this.files.set(path, { password, clients: new Map([[client, recs]]) });
  }

  /** The records of a vault file as texts, or null when there is no file. */
  fileRecords(path = this.vaultPath, client = "zelvor"): Record<string, string> | null {
    const f = this.files.get(path);
    if (!f) return null;
    const recs = f.clients.get(client);
    if (!recs) return {};
    return Object.fromEntries([...recs].map(([k, v]) => [k, fromUtf8.decode(new Uint8Array(v))]));
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  listen<T>(_event: string, _cb: (e: HostEvent<T>) => void): Promise<() => void> {
    return Promise.resolve(() => undefined);
  }

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<T> {
    const call: FakeCall = { cmd, args: structuredClone(args), ...(options ? { options } : {}) };
    this.calls.push(call);
    const held = this.holds.get(cmd)?.shift();
    if (held) {
      held.started();
      await held.gate;
    } else {
      await Promise.resolve();
    }
    for (const rule of this.faults.get(cmd) ?? []) {
      const error = rule(args, call);
      if (error !== undefined) throw error;
    }
    return this.run(cmd, args) as T;
  }

  private heldVault(args: Record<string, unknown>): HeldVault {
    const v = this.held.get(text(args, "snapshotPath"));
    if (!v) throw "the vault is not initialized for this snapshot path";
    return v;
  }

  private records(args: Record<string, unknown>): Records {
    const recs = this.heldVault(args).clients.get(text(args, "client"));
    if (!recs) throw "the vault holds no client of that name";
    return recs;
  }

  private allowedPath(path: string): boolean {
    return path === this.vaultPath || path === `${this.appDataDir}/zelvor.hold`;
  }

  private run(cmd: string, args: Record<string, unknown>): unknown {
    switch (cmd) {
      case "get_effective_data_dir":
        if (this.dataDir === null) throw "could not resolve the data directory";
        return this.dataDir;
      case "plugin:path|join": {
        const paths = args.paths;
        if (!Array.isArray(paths)) throw "invalid args `paths`";
        return paths.join("/");
      }
      case "plugin:path|resolve_directory":
        if (args.directory !== 14) throw "unknown directory";
        return this.appDataDir;
      case "vault_file_exists":
        return this.files.has(this.vaultPath);
      case "pin_flag_exists":
        return this.pinFlag;
      case "database_file_exists":
        return this.databaseFile;
      case "set_pin_flag":
        if (typeof args.enabled !== "boolean") throw "invalid args `enabled`";
        this.pinFlag = args.enabled;
        return null;
      case "delete_vault_file": {
        const path = args.path;
        if (path !== null && path !== undefined && path !== this.vaultPath)
          throw `refusing to delete a file other than the vault file ${this.vaultPath}`;
        this.files.delete(this.vaultPath);
        return null;
      }
      case "plugin:vault|initialize": {
        const path = text(args, "snapshotPath");
        const password = text(args, "password");
        if (!this.allowedPath(path)) throw "the snapshot path is not this application's vault file";
        const file = this.files.get(path);
        if (file && file.password !== password)
          throw "wrong password or damaged vault file";
        this.held.set(path, { password, clients: file ? cloneClients(file.clients) : new Map() });
        return null;
      }
      case "plugin:vault|load_client":
        this.records(args);
        return null;
      case "plugin:vault|create_client": {
        const v = this.heldVault(args);
        const name = text(args, "client");
        if (v.clients.has(name)) throw "the client already exists in the vault";
        v.clients.set(name, new Map());
        return null;
      }
      case "plugin:vault|get_store_record": {
        const encoding = args.encoding;
        if (encoding !== undefined && encoding !== null && encoding !== "base64" && encoding !== "bytes")
          throw '`encoding` must be "base64", "bytes" or absent';
        const value = this.records(args).get(text(args, "key"));
        if (!value) return null;
        if (encoding === "bytes") return Uint8Array.from(value);
        return encoding === "base64" ? Buffer.from(value).toString("base64") : [...value];
      }
      case "plugin:vault|save_store_record": {
        const value = recordValue(args.value);
        if (!value) throw "`value` must be an array of bytes or a base64 text";
        this.records(args).set(text(args, "key"), value);
        return null;
      }
      case "plugin:vault|remove_store_record":
        this.records(args).delete(text(args, "key"));
        return null;
      case "plugin:vault|save": {
        const path = text(args, "snapshotPath");
        const v = this.heldVault(args);
        this.writes++;
        this.files.set(path, { password: v.password, clients: cloneClients(v.clients) });
        return null;
      }
      case "plugin:vault|change_password": {
        const path = text(args, "snapshotPath");
        const password = text(args, "password");
        const v = this.heldVault(args);
        this.writes++;
        this.files.set(path, { password, clients: cloneClients(v.clients) });
        v.password = password;
        return null;
      }
      default:
        throw `Command ${cmd} not found`;
    }
  }
}
