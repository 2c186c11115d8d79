// What the conversation list, the conversation view and profile settings
// need of the rest of the front-end, as one object the screens take from
// context: the database client and the data views, the MLS service, the
// membership protocol, the relay service and the identity keys.
import { createContext, createElement, useContext, type ReactNode } from "react";
import { PageEngine } from "./pageEngine";
import type { Logger } from "../../../vault/logger";

export type { ConversationRow, Group, GroupMember, Message, User } from "../../../conversations/database";
export type { ServiceResult } from "../../../conversations/mlsService";
import type { ConversationRow, DatabaseClient, Group, GroupMember, Message, User } from "../../../conversations/database";
import type { ServiceResult } from "../../../conversations/mlsService";

export interface PayloadTemplate {
  kind: number;
  tags: string[][];
  content: string;
}

/** The database operations the screens use. */
export type ChatDatabase = Pick<
  DatabaseClient,
  | "dbGetUser"
  | "dbGetUserByPubkey"
  | "dbGetAllUsers"
  | "dbCreateUser"
  | "dbUpdateUser"
  | "dbCreateGroup"
  | "dbGetGroup"
  | "dbAddGroupMember"
  | "dbDeleteGroup"
  | "dbCreateMessage"
  | "dbUpdateMessage"
  | "getGroupMemberPubkeys"
  | "isGroupAdmin"
>;

export interface ChatMls {
  isInitialized(): Promise<boolean>;
  initialize(identity: Uint8Array): Promise<ServiceResult>;
  hasGroup(groupId: string): Promise<boolean>;
  createGroup(groupId: string): Promise<ServiceResult>;
  getGroupMemberCount(groupId: string): Promise<ServiceResult<number>>;
  encryptMessage(groupId: string, plaintext: string): Promise<ServiceResult<string>>;
}

export interface ChatMembership {
  addMembersToGroup(secretKey: string, groupId: string, peers: string[]): Promise<ServiceResult>;
  shouldInitiateChat(ownKey: string, peerKey: string): boolean;
  initiateSecureChat(secretKey: string, groupId: string, peer: string): Promise<ServiceResult>;
  /** `peer`: the peer of a direct conversation, or the members of a group that may be its creator. */
  requestGroupResync(secretKey: string, groupId: string, peer: string | string[]): Promise<ServiceResult>;
  reprocessPendingMessages(groupId: string): Promise<unknown>;
  isGroupDeleted(groupId: string): boolean;
  markGroupAsDeleted(groupId: string): Promise<void>;
  /**
   * Deletes a conversation with its deletion recorded first, so that rows are
   * never gone while replayed messages could bring them back; when absent the
   * list deletes the rows, then records the deletion.
   */
  deleteConversation?(groupId: string): Promise<void>;
  /**
   * Makes a new one-to-one conversation with `peer` (after a deletion, the
   * deleted one again under its id); when absent the list makes a row.
   */
  startDirectConversation?(peer: string, name: string): Promise<Group>;
}

export interface ChatRelays {
  fetchProfile(publicKey: string): Promise<Record<string, unknown> | null>;
  publishProfile(profile: Record<string, unknown>, secretKeyHex: string): Promise<void>;
  publishWrapped(template: PayloadTemplate, senderSecretKey: Uint8Array, recipient: string): Promise<void>;
  publishWrappedToMultiple(
    template: PayloadTemplate,
    senderSecretKey: Uint8Array,
    recipients: readonly string[],
  ): Promise<{ sent: string[]; failed: string[] }>;
}

/** The engine's outbox, as the conversation view uses it. */
export interface ChatOutbox {
  /** Stores the own copy as "pending" and queues it; fails when it could not be stored. */
  send(groupId: string, text: string, myPublicKey: string): Promise<string>;
  /** The copy is still on its way. */
  isQueued(messageId: string): boolean;
  /** The copy went out, though its row may not say so yet. */
  wasSent?(messageId: string): boolean;
  subscribe(listener: () => void): () => void;
}

/** The composer's unsent text of each conversation, kept outside the page. */
export interface ChatDrafts {
  get(groupId: string): Promise<string>;
  set(groupId: string, text: string, now?: boolean): Promise<void>;
}

export interface ChatKeys {
  getCurrentPublicKey(): string | null;
  getCurrentPrivateKey(): string | null;
}

export interface ChatViews {
  useGroups(): ConversationRow[];
  useMessages(groupId: string): Message[];
  useGroup(groupId: string): Group | null;
  useGroupMembers(groupId: string): GroupMember[];
  useUserByPubkey(publicKey: string): User | null;
}

export interface ChatEngine {
  db: ChatDatabase;
  mls: ChatMls;
  membership: ChatMembership;
  relays: ChatRelays;
  outbox: ChatOutbox;
  drafts: ChatDrafts;
  keys: ChatKeys;
  views: ChatViews;
  logger: Logger;
}

export const ChatEngineContext = createContext<ChatEngine | null>(null);

export function useChatEngine(): ChatEngine {
  const engine = useContext(ChatEngineContext);
  if (!engine) throw new Error("useChatEngine must be used within a ChatEngineContext provider");
  return engine;
}

/** The text of a failure, for the log. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/**
 * Gives its children the engine: the one a test or a parent provided, else
 * the page's own, built from the page's services.
 */
export function EngineScope({ children }: { children?: ReactNode }) {
  const engine = useContext(ChatEngineContext);
  if (engine) return createElement(ChatEngineContext.Provider, { value: engine }, children);
  return createElement(PageEngine, null, children);
}
