// The page's own engine for the conversation screens, made from the page's
// services: the conversation engine's database client, MLS service and
// membership operations, the relay service, the identity keys and the data
// views over the engine's database client.
import { createElement, useContext, useMemo, type ReactNode } from "react";
import {
  DataViewsContext,
  DataViewsProvider,
  useGroup,
  useGroupMembers,
  useGroups,
  useMessages,
  useUserByPubkey,
} from "../../../conversations/dataViews";
import { logger } from "../../../vault/logger";
import { useServices, type Services } from "../../services";
import { ChatEngineContext, type ChatEngine } from "./engine";

export function pageChatEngine(services: Services): ChatEngine {
  const { engine, nostr, keys, profile } = services;
  return {
    db: engine.db,
    mls: engine.mls,
    membership: {
      addMembersToGroup: (sk, id, peers) => engine.keyPackages.addMembersToGroup(sk, id, peers),
      shouldInitiateChat: (own, peer) => engine.keyPackages.shouldInitiateChat(own, peer),
      initiateSecureChat: (sk, id, peer) => engine.keyPackages.initiateSecureChat(sk, id, peer),
      requestGroupResync: (sk, id, peer) => engine.resync.requestGroupResync(sk, id, peer),
      reprocessPendingMessages: (id) => engine.messageSync.reprocessPendingMessages(id),
      isGroupDeleted: (id) => engine.deletedGroups.isGroupDeleted(id),
      markGroupAsDeleted: (id) => engine.deletedGroups.markGroupAsDeleted(id),
      deleteConversation: (id) => engine.deletedGroups.deleteConversation(id, engine.db),
      startDirectConversation: (peer, name) => engine.startDirectConversation(peer, name),
    },
    relays: {
      fetchProfile: (key) => nostr.fetchProfile(key),
      // Replaces a pending retry of the onboarding profile; its success
      // clears the "not yet published" mark.
      publishProfile: (p, sk) => profile.publishNow(p, sk),
      publishWrapped: (t, sk, to) => nostr.publishWrapped({ ...t }, sk, to),
      publishWrappedToMultiple: (t, sk, to) => nostr.publishWrappedToMultiple({ ...t }, sk, to),
    },
    outbox: engine.outbox,
    drafts: engine.drafts,
    keys: {
      getCurrentPublicKey: () => keys.getCurrentPublicKey(),
      getCurrentPrivateKey: () => keys.getCurrentPrivateKey(),
    },
    views: { useGroups, useMessages, useGroup, useGroupMembers, useUserByPubkey },
    logger,
  };
}

export function PageEngine({ children }: { children?: ReactNode }) {
  const services = useServices();
  const value = useMemo(() => pageChatEngine(services), [services]);
  const viewsSource = useContext(DataViewsContext);
  const inner = createElement(ChatEngineContext.Provider, { value }, children);
  // The views read the engine's database client; the frame provides it, else it is provided here.
  return viewsSource ? inner : createElement(DataViewsProvider, { db: services.engine.db }, inner);
}
