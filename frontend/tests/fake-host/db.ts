// An in-memory stand-in for the host's encrypted store: the twenty db_*
// commands with the host's rules (strict argument decoding, "Database not
// initialized" before db_init, unique public keys, enforced foreign keys,
// null keeps a stored value, the host's orders and default limit), answering
// fresh JSON copies with their keys in the host's order.
//
// Optional arguments must be present as null, as they are on the wire from
// the page; a key left out is refused like a missing argument, so a client
// that omits one fails its tests.
import { randomUUID } from "node:crypto";
import type { ConversationRow, Group, GroupMember, Message, User } from "../../conversations/database";

export interface DbCall {
  command: string;
  args: Record<string, unknown>;
}

export interface FakeDatabaseOptions {
  /** Milliseconds since 1970 used as "now"; defaults to the wall clock. */
  now?: () => number;
}

type Kind = "text" | "text?" | "bool" | "int" | "int?" | "number?";

const SCHEMAS: Record<string, Record<string, Kind>> = {
  db_init: { encryptionKey: "text" },
  db_create_user: { publicKey: "text", name: "text?", picture: "text?" },
  db_get_user: { id: "text" },
  db_get_user_by_pubkey: { publicKey: "text" },
  db_get_all_users: {},
  db_update_user: { id: "text", name: "text?", picture: "text?" },
  db_create_group: { name: "text", recipientPubkey: "text?", isGroup: "bool", id: "text?" },
  db_get_all_groups: {},
  db_get_group: { id: "text" },
  db_find_group_by_recipient: { recipientPubkey: "text" },
  db_update_group: { id: "text", name: "text?", encryptedState: "text?" },
  db_delete_group: { id: "text" },
  db_add_group_member: { groupId: "text", userId: "text", role: "text" },
  db_get_group_members: { groupId: "text" },
  db_create_message: {
    content: "text",
    authorId: "text",
    groupId: "text",
    status: "text",
    kind: "int",
    nostrEventId: "text?",
    createdAt: "number?",
  },
  db_get_messages: { groupId: "text", limit: "int?" },
  db_has_message_with_nostr_id: { nostrEventId: "text" },
  db_update_message: { id: "text", content: "text?", status: "text?", createdAt: "number?" },
  db_get_pending_messages: { groupId: "text" },
  db_get_groups_with_last_message: {},
};

export const DB_COMMANDS = Object.freeze(Object.keys(SCHEMAS));

function fits(kind: Kind, value: unknown): boolean {
  if (kind.endsWith("?") && value === null) return true;
  switch (kind) {
    case "text":
    case "text?":
      return typeof value === "string";
    case "bool":
      return typeof value === "boolean";
    case "int":
    case "int?":
      return typeof value === "number" && Number.isSafeInteger(value);
    case "number?":
      return typeof value === "number" && Number.isFinite(value);
  }
}

// The engine's default (binary) text order: UTF-8 bytes, which for the
// texts met here is the order of code points.
function binaryCompare(a: string, b: string): number {
  const x = Buffer.from(a, "utf8");
  const y = Buffer.from(b, "utf8");
  return Buffer.compare(x, y);
}

interface Row<T> {
  rowid: number;
  record: T;
}

const FK = "FOREIGN KEY constraint failed";

export class FakeDatabase {
  /** Every db_* command received, in order, with its arguments as sent. */
  readonly calls: DbCall[] = [];
  private open = false;
  private key: string | null = null;
  private nextRowid = 1;
  private users: Row<User>[] = [];
  private groups: Row<Group>[] = [];
  private members: Row<GroupMember>[] = [];
  private messages: Row<Message>[] = [];
  private readonly failures = new Map<string, string>();
  private readonly now: () => number;

  constructor(options: FakeDatabaseOptions = {}) {
    this.now = options.now ?? (() => Date.now());
  }

  /** Makes every later call of the command fail with the text (null clears it). */
  failCommand(command: string, text: string | null): void {
    if (text === null) this.failures.delete(command);
    else this.failures.set(command, text);
  }

  /** A new run of the program: the stored data stays, the connection is gone until db_init. */
  restart(): void {
    this.open = false;
  }

  isOpen(): boolean {
    return this.open;
  }

  handles(command: string): boolean {
    return Object.prototype.hasOwnProperty.call(SCHEMAS, command);
  }

  /** Runs one command as the host would; fails with the host's error text (a string). */
  async handle(command: string, rawArgs: unknown): Promise<unknown> {
    const args = (rawArgs ?? {}) as Record<string, unknown>;
    this.calls.push({ command, args: structuredClone(args) });
    const schema = SCHEMAS[command];
    if (!schema) throw `command ${command} not found`;
    for (const [key, kind] of Object.entries(schema)) {
      if (!(key in args)) throw `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
      if (!fits(kind, args[key])) throw `invalid args \`${key}\` for command \`${command}\`: invalid type`;
    }
    const failure = this.failures.get(command);
    if (failure !== undefined) throw failure;
    if (command === "db_init") {
      this.init(args.encryptionKey as string);
      return null;
    }
    if (!this.open) throw "Database not initialized";
    // The host answers JSON: the caller never holds a reference into the store.
    const result = this.run(command, args);
    return result === undefined ? null : structuredClone(result);
  }

  // ----- direct access for tests -----
  allUsers(): User[] {
    return this.users.map((r) => structuredClone(r.record));
  }
  allGroups(): Group[] {
    return this.groups.map((r) => structuredClone(r.record));
  }
  allMembers(): GroupMember[] {
    return this.members.map((r) => structuredClone(r.record));
  }
  allMessages(): Message[] {
    return this.messages.map((r) => structuredClone(r.record));
  }

  private init(key: string): void {
    // A store that the key does not open is replaced by a new, empty one.
    if (this.key !== null && this.key !== key) {
      this.users = [];
      this.groups = [];
      this.members = [];
      this.messages = [];
    }
    this.key = key;
    this.open = true;
  }

  private stamp(): number {
    return Math.floor(this.now());
  }

  private row<T>(record: T): Row<T> {
    return { rowid: this.nextRowid++, record };
  }

  private userById(id: string): User | undefined {
    return this.users.find((r) => r.record.id === id)?.record;
  }
  private userByKey(key: string): User | undefined {
    return this.users.find((r) => r.record.public_key === key)?.record;
  }
  private groupById(id: string): Group | undefined {
    return this.groups.find((r) => r.record.id === id)?.record;
  }

  private run(command: string, a: Record<string, unknown>): unknown {
    switch (command) {
      case "db_create_user": {
        const existing = this.userByKey(a.publicKey as string);
        if (existing) return existing;
        const user: User = {
          id: randomUUID(),
          public_key: a.publicKey as string,
          name: a.name as string | null,
          picture: a.picture as string | null,
          created_at: this.stamp(),
        };
        this.users.push(this.row(user));
        return user;
      }
      case "db_get_user":
        return this.userById(a.id as string) ?? null;
      case "db_get_user_by_pubkey":
        return this.userByKey(a.publicKey as string) ?? null;
      case "db_get_all_users":
        return [...this.users]
          .sort((x, y) => {
            const p = x.record.name;
            const q = y.record.name;
            if (p === null || q === null) return (p === null ? 0 : 1) - (q === null ? 0 : 1) || x.rowid - y.rowid;
            return binaryCompare(p, q) || x.rowid - y.rowid;
          })
          .map((r) => r.record);
      case "db_update_user": {
        const user = this.userById(a.id as string);
        if (user) {
          if (a.name !== null) user.name = a.name as string;
          if (a.picture !== null) user.picture = a.picture as string;
        }
        return null;
      }
      case "db_create_group": {
        const id = (a.id as string | null) ?? randomUUID();
        if (!this.groupById(id)) {
          this.groups.push(
            this.row<Group>({
              id,
              name: a.name as string,
              recipient_pubkey: a.recipientPubkey as string | null,
              encrypted_state: null,
              is_group: a.isGroup as boolean,
              created_at: this.stamp(),
            }),
          );
        }
        return this.groupById(id);
      }
      case "db_get_all_groups":
        return [...this.groups]
          .sort((x, y) => y.record.created_at - x.record.created_at || x.rowid - y.rowid)
          .map((r) => r.record);
      case "db_get_group":
        return this.groupById(a.id as string) ?? null;
      case "db_find_group_by_recipient":
        return this.groups.find((r) => r.record.recipient_pubkey === a.recipientPubkey)?.record ?? null;
      case "db_update_group": {
        const group = this.groupById(a.id as string);
        if (group) {
          if (a.name !== null) group.name = a.name as string;
          if (a.encryptedState !== null) group.encrypted_state = a.encryptedState as string;
        }
        return null;
      }
      case "db_delete_group": {
        const id = a.id as string;
        this.messages = this.messages.filter((r) => r.record.group_id !== id);
        this.members = this.members.filter((r) => r.record.group_id !== id);
        this.groups = this.groups.filter((r) => r.record.id !== id);
        return null;
      }
      case "db_add_group_member": {
        if (!this.groupById(a.groupId as string) || !this.userById(a.userId as string)) throw FK;
        const member: GroupMember = {
          id: randomUUID(),
          group_id: a.groupId as string,
          user_id: a.userId as string,
          role: a.role as string,
          created_at: this.stamp(),
        };
        this.members.push(this.row(member));
        return member;
      }
      case "db_get_group_members":
        return this.members.filter((r) => r.record.group_id === a.groupId).map((r) => r.record);
      case "db_create_message": {
        if (!this.userById(a.authorId as string) || !this.groupById(a.groupId as string)) throw FK;
        const message: Message = {
          id: randomUUID(),
          content: a.content as string,
          author_id: a.authorId as string,
          group_id: a.groupId as string,
          created_at: (a.createdAt as number | null) ?? this.stamp(),
          status: a.status as string,
          kind: a.kind as number,
          nostr_event_id: a.nostrEventId as string | null,
        };
        this.messages.push(this.row(message));
        return message;
      }
      case "db_get_messages": {
        const limit = (a.limit as number | null) ?? 500;
        const rows = this.byTime(a.groupId as string);
        return (limit < 0 ? rows : rows.slice(Math.max(0, rows.length - limit))).map((r) => r.record);
      }
      case "db_has_message_with_nostr_id":
        return this.messages.some((r) => r.record.nostr_event_id === a.nostrEventId);
      case "db_update_message": {
        const message = this.messages.find((r) => r.record.id === a.id)?.record;
        if (message) {
          if (a.content !== null) message.content = a.content as string;
          if (a.status !== null) message.status = a.status as string;
          if (a.createdAt !== null) message.created_at = a.createdAt as number;
        }
        return null;
      }
      case "db_get_pending_messages":
        return this.byTime(a.groupId as string)
          .filter((r) => r.record.status === "decryption_pending")
          .map((r) => r.record);
      case "db_get_groups_with_last_message": {
        const rows = this.groups.map((g) => {
          const latest = this.byTime(g.record.id).at(-1)?.record;
          const row: ConversationRow = {
            id: g.record.id,
            name: g.record.name,
            recipient_pubkey: g.record.recipient_pubkey,
            is_group: g.record.is_group,
            created_at: g.record.created_at,
            last_message_content: latest ? latest.content : null,
            last_message_at: latest ? latest.created_at : null,
          };
          return { rowid: g.rowid, row };
        });
        const at = (r: ConversationRow) => r.last_message_at ?? r.created_at;
        return rows.sort((x, y) => at(y.row) - at(x.row) || x.rowid - y.rowid).map((r) => r.row);
      }
    }
    throw `command ${command} not found`;
  }

  private byTime(groupId: string): Row<Message>[] {
    return this.messages
      .filter((r) => r.record.group_id === groupId)
      .sort((x, y) => x.record.created_at - y.record.created_at || x.rowid - y.rowid);
  }
}
