// Test doubles for the conversation screens: an in-memory store with the
// database client's names and change events, data views over it, and
// recording doubles of the MLS service, the membership protocol and the
// relay service. Used by the screens' tests only.
import { useEffect, useState, type ReactNode } from "react";
import { render } from "@testing-library/react";
import { MemoryRouter, Routes, useLocation } from "react-router-dom";
import { beforeEach, vi } from "vitest";
import type { Logger } from "../vault/logger";
import type { Event } from "nostr-tools/pure";
import { createOutbox } from "../conversations/outbox";
import { createDrafts } from "../conversations/drafts";
import { MemoryStorage, pageStorageBackend } from "../conversations/storage";
import {
  ChatEngineContext,
  type ChatEngine,
  type ChatDatabase,
  type ConversationRow,
  type Group,
  type GroupMember,
  type Message,
  type PayloadTemplate,
  type ServiceResult,
  type User,
} from "../ui/screens/conversation/engine";

type Change = { type: "users_changed" | "groups_changed" | "members_changed" | "messages_changed"; groupId?: string };

let counter = 0;
const nextId = (prefix: string) => `${prefix}-${++counter}`;

export class MemoryDb implements ChatDatabase {
  users: User[] = [];
  groups: Group[] = [];
  members: GroupMember[] = [];
  messages: Message[] = [];
  listeners = new Set<(c: Change) => void>();
  clock = 1_700_000_000_000;
  /** Names of commands that fail once called, with the error text. */
  failing = new Map<string, string>();

  private check(name: string) {
    const e = this.failing.get(name);
    if (e !== undefined) throw e;
  }
  emit(c: Change) {
    for (const l of [...this.listeners]) l(c);
  }
  subscribe(l: (c: Change) => void) {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  now() {
    return (this.clock += 1000);
  }

  async dbGetUser(id: string) {
    this.check("dbGetUser");
    return this.users.find((u) => u.id === id) ?? null;
  }
  async dbGetUserByPubkey(publicKey: string) {
    this.check("dbGetUserByPubkey");
    return this.users.find((u) => u.public_key === publicKey) ?? null;
  }
  async dbGetAllUsers() {
    return [...this.users];
  }
  async dbCreateUser(publicKey: string, name?: string | null) {
    this.check("dbCreateUser");
    let u = this.users.find((x) => x.public_key === publicKey);
    if (!u) {
      u = { id: nextId("user"), public_key: publicKey, name: name ?? null, picture: null, created_at: this.now() };
      this.users.push(u);
    }
    this.emit({ type: "users_changed" });
    return { ...u };
  }
  async dbUpdateUser(id: string, name?: string | null, picture?: string | null) {
    this.check("dbUpdateUser");
    const u = this.users.find((x) => x.id === id);
    if (u) {
      if (name !== null && name !== undefined) u.name = name;
      if (picture !== null && picture !== undefined) u.picture = picture;
    }
    this.emit({ type: "users_changed" });
  }
  async dbCreateGroup(name: string, recipientPubkey?: string | null, isGroup = false, id?: string | null) {
    this.check("dbCreateGroup");
    const gid = id ?? nextId("group");
    let g = this.groups.find((x) => x.id === gid);
    if (!g) {
      g = { id: gid, name, recipient_pubkey: recipientPubkey ?? null, encrypted_state: null, is_group: isGroup, created_at: this.now() };
      this.groups.push(g);
    }
    this.emit({ type: "groups_changed" });
    return { ...g };
  }
  async dbGetGroup(id: string) {
    const g = this.groups.find((x) => x.id === id);
    return g ? { ...g } : null;
  }
  async dbAddGroupMember(groupId: string, userId: string, role = "member") {
    this.check("dbAddGroupMember");
    const m = { id: nextId("member"), group_id: groupId, user_id: userId, role, created_at: this.now() };
    this.members.push(m);
    this.emit({ type: "members_changed", groupId });
    return { ...m };
  }
  async dbGetGroupMembers(groupId: string) {
    return this.members.filter((m) => m.group_id === groupId).map((m) => ({ ...m }));
  }
  async dbDeleteGroup(id: string) {
    this.check("dbDeleteGroup");
    this.messages = this.messages.filter((m) => m.group_id !== id);
    this.members = this.members.filter((m) => m.group_id !== id);
    this.groups = this.groups.filter((g) => g.id !== id);
    this.emit({ type: "groups_changed" });
  }
  async dbCreateMessage(content: string, authorId: string, groupId: string, status = "sent", kind = 0) {
    this.check("dbCreateMessage");
    const m: Message = { id: nextId("msg"), content, author_id: authorId, group_id: groupId, created_at: this.now(), status, kind, nostr_event_id: null };
    this.messages.push(m);
    this.emit({ type: "messages_changed", groupId });
    return { ...m };
  }
  async dbGetAllGroups() {
    this.check("dbGetAllGroups");
    return [...this.groups];
  }
  async dbGetMessages(groupId: string) {
    return this.messages.filter((m) => m.group_id === groupId).map((m) => ({ ...m }));
  }
  async dbUpdateMessage(id: string, content?: string | null, status?: string | null) {
    this.check("dbUpdateMessage");
    const m = this.messages.find((x) => x.id === id);
    if (m) {
      if (content != null) m.content = content;
      if (status != null) m.status = status;
    }
    this.emit({ type: "messages_changed", groupId: "" });
  }
  async dbGetGroupsWithLastMessage(): Promise<ConversationRow[]> {
    const rows = this.groups.map((g) => {
      const last = this.messages.filter((m) => m.group_id === g.id).sort((a, b) => b.created_at - a.created_at)[0];
      return {
        id: g.id,
        name: g.name,
        recipient_pubkey: g.recipient_pubkey,
        is_group: g.is_group,
        created_at: g.created_at,
        last_message_content: last?.content ?? null,
        last_message_at: last?.created_at ?? null,
      };
    });
    return rows.sort((a, b) => (b.last_message_at ?? b.created_at) - (a.last_message_at ?? a.created_at));
  }
  async getGroupMemberPubkeys(groupId: string) {
    const keys: string[] = [];
    for (const m of await this.dbGetGroupMembers(groupId)) {
      const u = await this.dbGetUser(m.user_id);
      if (u) keys.push(u.public_key);
    }
    return keys;
  }
  async isGroupAdmin(groupId: string, publicKey: string) {
    const u = await this.dbGetUserByPubkey(publicKey);
    if (!u) return false;
    const row = (await this.dbGetGroupMembers(groupId)).find((m) => m.user_id === u.id);
    return row?.role === "admin";
  }
}

function useStoreValue<T>(db: MemoryDb, initial: T, param: string | null, load: () => Promise<T>, wants: (c: Change) => boolean) {
  const [value, setValue] = useState<T>(initial);
  useEffect(() => {
    if (param === "") return;
    let live = true;
    const run = () =>
      void load().then((v) => {
        if (live) setValue(v);
      });
    run();
    const off = db.subscribe((c) => {
      if (wants(c)) run();
    });
    return () => {
      live = false;
      off();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [db, param]);
  return value;
}

export function memoryViews(db: MemoryDb): ChatEngine["views"] {
  return {
    useGroups: () =>
      useStoreValue(db, [] as ConversationRow[], null, () => db.dbGetGroupsWithLastMessage(), (c) => c.type === "groups_changed" || c.type === "messages_changed"),
    useMessages: (groupId) =>
      useStoreValue(db, [] as Message[], groupId, () => db.dbGetMessages(groupId), (c) => c.type === "messages_changed" && (c.groupId === groupId || c.groupId === "")),
    useGroup: (groupId) => useStoreValue(db, null as Group | null, groupId, () => db.dbGetGroup(groupId), (c) => c.type === "groups_changed"),
    useGroupMembers: (groupId) =>
      useStoreValue(db, [] as GroupMember[], groupId, () => db.dbGetGroupMembers(groupId), (c) => c.type === "members_changed" && c.groupId === groupId),
    useUserByPubkey: (publicKey) => useStoreValue(db, null as User | null, publicKey, () => db.dbGetUserByPubkey(publicKey), (c) => c.type === "users_changed"),
  };
}

export function recordingLogger(): Logger & { lines: unknown[][] } {
  const lines: unknown[][] = [];
  return {
    lines,
    enable() {},
    disable() {},
    isEnabled: () => true,
    log: (...a: unknown[]) => void lines.push(["log", ...a]),
    warn: (...a: unknown[]) => void lines.push(["warn", ...a]),
    error: (...a: unknown[]) => void lines.push(["error", ...a]),
  };
}

export const ME = "1".repeat(64);
export const ME_SK = "a".repeat(63) + "1";
export const PEER_HIGH = "f".repeat(64);
export const PEER_LOW = "0".repeat(64);

export function fakeEngine(
  db = new MemoryDb(),
  keys: { pk: string | null; sk: string | null } = { pk: ME, sk: ME_SK },
  outboxRecords = new MemoryStorage(),
) {
  const groupsWithMls = new Set<string>();
  const counts = new Map<string, number>();
  const mls = {
    isInitialized: vi.fn(async () => true),
    initialize: vi.fn(async (_identity: Uint8Array): Promise<ServiceResult> => ({ success: true })),
    hasGroup: vi.fn(async (id: string) => groupsWithMls.has(id)),
    createGroup: vi.fn(async (id: string): Promise<ServiceResult> => {
      groupsWithMls.add(id);
      counts.set(id, 1);
      return { success: true };
    }),
    getGroupMemberCount: vi.fn(async (id: string): Promise<ServiceResult<number>> =>
      groupsWithMls.has(id) ? { success: true, data: counts.get(id) ?? 1 } : { success: false, error: "no group" },
    ),
    encryptMessage: vi.fn(async (_id: string, text: string): Promise<ServiceResult<string>> => ({ success: true, data: `mls:${text.length}` })),
  };
  const membership = {
    addMembersToGroup: vi.fn(async (_sk: string, _id: string, _peers: string[]): Promise<ServiceResult> => ({ success: false, error: "No valid KeyPackages found for any member" })),
    shouldInitiateChat: vi.fn((a: string, b: string) => a.toLowerCase() < b.toLowerCase()),
    initiateSecureChat: vi.fn(async (_sk: string, _id: string, _peer: string): Promise<ServiceResult> => ({ success: false, error: "No KeyPackage found for user" })),
    requestGroupResync: vi.fn(async (_sk: string, _id: string, _peer: string): Promise<ServiceResult> => ({ success: true })),
    reprocessPendingMessages: vi.fn(async (_id: string): Promise<unknown> => []),
    isGroupDeleted: vi.fn((_id: string) => false),
    markGroupAsDeleted: vi.fn(async (_id: string): Promise<void> => undefined),
  };
  const relays = {
    fetchProfile: vi.fn(async (_key: string): Promise<Record<string, unknown> | null> => null),
    publishProfile: vi.fn(async (_profile: Record<string, unknown>, _sk: string): Promise<void> => undefined),
    publishWrapped: vi.fn(async (_t: PayloadTemplate, _s: Uint8Array, _r: string): Promise<void> => undefined),
    publishWrappedToMultiple: vi.fn(async (_t: PayloadTemplate, _s: Uint8Array, r: readonly string[]) => ({ sent: [...r], failed: [] as string[] })),
  };
  const logger = recordingLogger();
  // A real outbox over the doubles: each wrap it publishes is one call of
  // `relays.publishWrapped` with the rumor and the recipient.
  const wrapped = new Map<string, { template: PayloadTemplate; secret: Uint8Array; to: string }>();
  const outbox = createOutbox({
    db,
    mls: { ...mls, exportGroupSecret: async () => ({ success: true, data: "epoch", error: undefined }) },
    relays: {
      async makeWrap(template, secret, to) {
        const id = nextId("wrap");
        wrapped.set(id, { template: { ...template } as PayloadTemplate, secret, to });
        return { id, kind: 1059, tags: [["p", to]], content: "", pubkey: "", sig: "", created_at: 0 } as Event;
      },
      async publishWrap(event) {
        const w = wrapped.get(event.id)!;
        await relays.publishWrapped(w.template, w.secret, w.to);
      },
    },
    storage: () => pageStorageBackend(outboxRecords),
    logger,
    retryMs: [60_000],
  });
  const drafts = createDrafts({ storage: () => pageStorageBackend(outboxRecords), logger, delayMs: 50 });
  if (keys.pk && keys.sk) void outbox.start({ myPublicKey: keys.pk, privateKey: keys.sk });
  const engine: ChatEngine = {
    db,
    mls,
    membership,
    relays,
    outbox,
    drafts,
    keys: { getCurrentPublicKey: () => keys.pk, getCurrentPrivateKey: () => keys.sk },
    views: memoryViews(db),
    logger,
  };
  return { engine, db, mls, membership, relays, logger, groupsWithMls, counts, keys, outbox, outboxRecords };
}

export function EngineWrapper({ engine, children }: { engine: ChatEngine; children?: ReactNode }) {
  return <ChatEngineContext.Provider value={engine}>{children}</ChatEngineContext.Provider>;
}

let shownPath = "";
/** A router child that records the path shown, for `where()` to read. */
export function Where() {
  shownPath = useLocation().pathname;
  return null;
}
export const where = () => shownPath;

/** Renders the routes with the engine in a memory router, recording the path shown for `where()`. */
export function renderRoutes(engine: ChatEngine, routes: ReactNode, initialEntries: string[], initialIndex?: number) {
  return render(
    <EngineWrapper engine={engine}>
      <MemoryRouter initialEntries={initialEntries} initialIndex={initialIndex}>
        <Where />
        <Routes>{routes}</Routes>
      </MemoryRouter>
    </EngineWrapper>,
  );
}

/** Puts a recording clipboard on navigator before each test; its writes succeed unless a test says otherwise. */
export function recordingClipboard() {
  const writeText = vi.fn(async (_t: string) => undefined);
  beforeEach(() => {
    writeText.mockReset();
    writeText.mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  });
  return writeText;
}
