// The front-end's one way to the stored users, conversations, members and
// messages: a wrapper for every db_* host command and an in-page change bus
// that announces each successful write, so that the screens reload.
//
// The client holds no cache: every read is a fresh host command and records
// are handed to the caller exactly as the host returned them.
import type { HostBridge } from "../vault/bridge";
import { logger as defaultLogger, type Logger } from "../vault/logger";
import { damageReportText, StorageProblems, type DatabaseOpenReport } from "./storageProblems";

export interface User {
  id: string;
  public_key: string;
  name: string | null;
  picture: string | null;
  created_at: number;
}

export interface Group {
  id: string;
  name: string;
  recipient_pubkey: string | null;
  encrypted_state: string | null;
  is_group: boolean;
  created_at: number;
}

export type MemberRole = "admin" | "member";

export interface GroupMember {
  id: string;
  group_id: string;
  user_id: string;
  role: MemberRole | string;
  created_at: number;
}

export type MessageStatus = "pending" | "sent" | "received" | "decryption_pending" | "decryption_failed" | "system";

export interface Message {
  id: string;
  content: string;
  author_id: string;
  group_id: string;
  created_at: number;
  status: MessageStatus | string;
  kind: number;
  nostr_event_id: string | null;
}

export interface ConversationRow {
  id: string;
  name: string;
  recipient_pubkey: string | null;
  is_group: boolean;
  created_at: number;
  last_message_content: string | null;
  last_message_at: number | null;
}

export type DataChangeEvent =
  | { type: "users_changed" }
  | { type: "groups_changed" }
  | { type: "members_changed"; groupId: string }
  | { type: "messages_changed"; groupId: string };

export type DataChangeListener = (event: DataChangeEvent) => void;

/** A db_* command that the host answered with an error; `message` is the host's text unchanged. */
export class DatabaseError extends Error {
  constructor(
    message: string,
    readonly command: string,
  ) {
    super(message);
    this.name = "DatabaseError";
  }
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

export interface DatabaseClient {
  /** Damage and full-disk failures this client met, for the screens. */
  problems: StorageProblems;
  notifyDataChanged(event: DataChangeEvent): void;
  subscribeDataChanges(listener: DataChangeListener): () => void;

  /** Opens the database; gives the host's report when it found the files damaged. */
  dbInit(encryptionKey: string): Promise<DatabaseOpenReport | null>;
  dbCreateUser(publicKey: string, name?: string | null): Promise<User>;
  dbGetUser(id: string): Promise<User | null>;
  dbGetUserByPubkey(publicKey: string): Promise<User | null>;
  dbGetAllUsers(): Promise<User[]>;
  dbUpdateUser(id: string, name?: string | null, picture?: string | null): Promise<void>;
  dbCreateGroup(name: string, recipientPubkey?: string | null, isGroup?: boolean, id?: string | null): Promise<Group>;
  dbGetAllGroups(): Promise<Group[]>;
  dbGetGroup(id: string): Promise<Group | null>;
  dbFindGroupByRecipient(recipientPubkey: string): Promise<Group | null>;
  dbUpdateGroup(id: string, name?: string | null): Promise<void>;
  dbDeleteGroup(id: string): Promise<void>;
  dbGetGroupsWithLastMessage(): Promise<ConversationRow[]>;
  dbAddGroupMember(groupId: string, userId: string, role?: string): Promise<GroupMember>;
  dbGetGroupMembers(groupId: string): Promise<GroupMember[]>;
  dbCreateMessage(
    content: string,
    authorId: string,
    groupId: string,
    status?: string,
    kind?: number,
    nostrEventId?: string | null,
    createdAt?: number | null,
  ): Promise<Message>;
  dbGetMessages(groupId: string): Promise<Message[]>;
  dbHasMessageWithNostrId(nostrEventId: string): Promise<boolean>;
  /** `createdAt` (ms) moves the message within its second; null keeps its time. */
  dbUpdateMessage(id: string, content?: string | null, status?: string | null, createdAt?: number | null): Promise<void>;
  dbGetPendingMessages(groupId: string): Promise<Message[]>;

  getGroupMemberPubkeys(groupId: string): Promise<string[]>;
  isGroupAdmin(groupId: string, publicKey: string): Promise<boolean>;
}

export interface DatabaseClientOptions {
  logger?: Logger;
  /** Where a damaged database or a full disk is told; the client's own list by default. */
  problems?: StorageProblems;
}

const orNull = <T>(value: T | null | undefined): T | null => (value === undefined ? null : value);

export function createDatabaseClient(host: HostBridge, options: DatabaseClientOptions = {}): DatabaseClient {
  const log = options.logger ?? defaultLogger;
  const listeners = new Set<DataChangeListener>();
  const problems = options.problems ?? new StorageProblems(log);

  const notifyDataChanged = (event: DataChangeEvent): void => {
    // A snapshot, so that a listener added during the round waits for the next event.
    for (const listener of [...listeners]) {
      // The host has stored the change already: one failing listener neither
      // stops the others nor turns the write into a failure.
      try {
        listener(event);
      } catch (error) {
        log.error("[Database] Change listener failed:", event.type, error);
      }
    }
  };

  const subscribeDataChanges = (listener: DataChangeListener): (() => void) => {
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  };

  async function call<T>(command: string, args: Record<string, unknown>): Promise<T> {
    try {
      return await host.invoke<T>(command, args);
    } catch (error) {
      const text = errorText(error);
      // A damaged database or a full disk is told on the screen, whoever called.
      problems.noteFailure(text);
      throw new DatabaseError(text, command);
    }
  }

  async function write<T>(command: string, args: Record<string, unknown>, event: DataChangeEvent): Promise<T> {
    const result = await call<T>(command, args);
    problems.spaceAgain();
    notifyDataChanged(event);
    return result;
  }

  const client: DatabaseClient = {
    problems,
    notifyDataChanged,
    subscribeDataChanges,

    async dbInit(encryptionKey) {
      const report = await call<DatabaseOpenReport | null>("db_init", { encryptionKey });
      if (report && typeof report === "object" && typeof report.damage === "string") {
        problems.report("damaged", damageReportText(report));
        return report;
      }
      return null;
    },
    dbCreateUser(publicKey, name) {
      return write<User>(
        "db_create_user",
        { publicKey, name: orNull(name), picture: null },
        { type: "users_changed" },
      );
    },
    dbGetUser(id) {
      return call<User | null>("db_get_user", { id });
    },
    dbGetUserByPubkey(publicKey) {
      return call<User | null>("db_get_user_by_pubkey", { publicKey });
    },
    dbGetAllUsers() {
      return call<User[]>("db_get_all_users", {});
    },
    async dbUpdateUser(id, name, picture) {
      await write<null>(
        "db_update_user",
        { id, name: orNull(name), picture: orNull(picture) },
        { type: "users_changed" },
      );
    },
    dbCreateGroup(name, recipientPubkey, isGroup = false, id) {
      return write<Group>(
        "db_create_group",
        { name, recipientPubkey: orNull(recipientPubkey), isGroup, id: orNull(id) },
        { type: "groups_changed" },
      );
    },
    dbGetAllGroups() {
      return call<Group[]>("db_get_all_groups", {});
    },
    dbGetGroup(id) {
      return call<Group | null>("db_get_group", { id });
    },
    dbFindGroupByRecipient(recipientPubkey) {
      return call<Group | null>("db_find_group_by_recipient", { recipientPubkey });
    },
    async dbUpdateGroup(id, name) {
      // The stored encrypted state is never written from the page.
      await write<null>("db_update_group", { id, name: orNull(name), encryptedState: null }, { type: "groups_changed" });
    },
    async dbDeleteGroup(id) {
      await write<null>("db_delete_group", { id }, { type: "groups_changed" });
    },
    dbGetGroupsWithLastMessage() {
      return call<ConversationRow[]>("db_get_groups_with_last_message", {});
    },
    dbAddGroupMember(groupId, userId, role = "member") {
      return write<GroupMember>(
        "db_add_group_member",
        { groupId, userId, role },
        { type: "members_changed", groupId },
      );
    },
    dbGetGroupMembers(groupId) {
      return call<GroupMember[]>("db_get_group_members", { groupId });
    },
    dbCreateMessage(content, authorId, groupId, status = "sent", kind = 0, nostrEventId, createdAt) {
      return write<Message>(
        "db_create_message",
        {
          content,
          authorId,
          groupId,
          status,
          kind,
          nostrEventId: orNull(nostrEventId),
          createdAt: orNull(createdAt),
        },
        { type: "messages_changed", groupId },
      );
    },
    dbGetMessages(groupId) {
      return call<Message[]>("db_get_messages", { groupId, limit: null });
    },
    dbHasMessageWithNostrId(nostrEventId) {
      return call<boolean>("db_has_message_with_nostr_id", { nostrEventId });
    },
    async dbUpdateMessage(id, content, status, createdAt) {
      // The message's conversation is not known here: an empty id means "any".
      await write<null>(
        "db_update_message",
        { id, content: orNull(content), status: orNull(status), createdAt: orNull(createdAt) },
        { type: "messages_changed", groupId: "" },
      );
    },
    dbGetPendingMessages(groupId) {
      return call<Message[]>("db_get_pending_messages", { groupId });
    },

    async getGroupMemberPubkeys(groupId) {
      const rows = await client.dbGetGroupMembers(groupId);
      const keys: string[] = [];
      for (const row of rows) {
        const user = await client.dbGetUser(row.user_id);
        if (user) keys.push(user.public_key);
      }
      return keys;
    },
    async isGroupAdmin(groupId, publicKey) {
      const user = await client.dbGetUserByPubkey(publicKey);
      if (!user) return false;
      const rows = await client.dbGetGroupMembers(groupId);
      const row = rows.find((r) => r.user_id === user.id);
      return row !== undefined && row.role === "admin";
    },
  };
  return client;
}
