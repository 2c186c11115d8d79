// The data the screens read: five views over the database client. Each view
// loads its piece of data, keeps it as the screen's current value and loads
// again when a write announces a change of its kind on the change bus.
//
// The views take the database client from `DataViewsContext`; the interface's
// database provider puts the engine's client there (`DataViewsProvider`).
import { createContext, createElement, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { logger } from "../vault/logger";
import type { ConversationRow, DataChangeEvent, Group, GroupMember, Message, User } from "./database";

/** What the views need of the database client. */
export interface DataViewsSource {
  subscribeDataChanges(listener: (event: DataChangeEvent) => void): () => void;
  dbGetGroupsWithLastMessage(): Promise<ConversationRow[]>;
  dbGetMessages(groupId: string): Promise<Message[]>;
  dbGetGroup(id: string): Promise<Group | null>;
  dbGetGroupMembers(groupId: string): Promise<GroupMember[]>;
  dbGetUserByPubkey(publicKey: string): Promise<User | null>;
}

export const DataViewsContext = createContext<DataViewsSource | null>(null);

export function DataViewsProvider(props: { db: DataViewsSource; children?: ReactNode }) {
  return createElement(DataViewsContext.Provider, { value: props.db }, props.children);
}

function useDataSource(): DataViewsSource {
  const db = useContext(DataViewsContext);
  if (!db) throw new Error("The data views need a database client: wrap the screens in DataViewsProvider");
  return db;
}

const EMPTY_ROWS: never[] = [];

/** A reload begins at least this long after the previous reload ended. */
export const RELOAD_GAP_MS = 100;

/**
 * One view: a state cell, and an effect keyed on the parameter that loads and
 * listens. A load is applied only while its parameter is still the view's
 * parameter. One load runs at a time, and a reload begins at least
 * `RELOAD_GAP_MS` after the previous one ended: changes announced meanwhile
 * are answered by one load that sees all of them (a backlog of a hundred
 * stored messages reloads a conversation a few times a second, not a hundred
 * times, and a load always follows the last change).
 */
function useDataView<T>(
  tag: string,
  param: string,
  initial: T,
  active: boolean,
  load: (db: DataViewsSource, param: string) => Promise<T>,
  matches: (event: DataChangeEvent, param: string) => boolean,
): T {
  const db = useDataSource();
  const [value, setValue] = useState<T>(initial);
  // The latest parameter, updated at every redraw before any load reads it.
  const current = useRef(param);
  current.current = param;

  useEffect(() => {
    if (!active) return;
    let loading = false;
    let again = false;
    let ended = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    /** When the last reload (a load after a change) ended. */
    let lastReloadEnd = Number.NEGATIVE_INFINITY;
    const start = (reload: boolean) => {
      loading = true;
      again = false;
      let pending: Promise<T>;
      try {
        pending = load(db, param);
      } catch (error) {
        logger.error(tag, "Failed to load:", error);
        loading = false;
        if (reload) lastReloadEnd = Date.now();
        return;
      }
      pending
        .then(
          (result) => {
            if (!ended && current.current === param) setValue(result);
          },
          (error) => logger.error(tag, "Failed to load:", error),
        )
        .finally(() => {
          loading = false;
          if (reload) lastReloadEnd = Date.now();
          if (again) changed();
        });
    };
    // A change: loaded at once, or after the load under way, and never
    // sooner than `RELOAD_GAP_MS` after the previous reload ended.
    const changed = () => {
      if (ended) return;
      if (loading) {
        again = true;
        return;
      }
      if (timer !== undefined) return;
      const wait = lastReloadEnd + RELOAD_GAP_MS - Date.now();
      if (wait > 0) {
        timer = setTimeout(() => {
          timer = undefined;
          changed();
        }, wait);
        return;
      }
      start(true);
    };
    start(false);
    const stop = db.subscribeDataChanges((event) => {
      if (matches(event, param)) changed();
    });
    return () => {
      ended = true;
      clearTimeout(timer);
      stop();
    };
    // `load`, `matches` and `tag` are fixed per view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [db, param, active]);

  return value;
}

/** The conversation list, newest activity first; reloads on every conversation or message change. */
export function useGroups(): ConversationRow[] {
  return useDataView<ConversationRow[]>(
    "[useGroups]",
    "",
    EMPTY_ROWS,
    true,
    (db) => db.dbGetGroupsWithLastMessage(),
    (event) => event.type === "groups_changed" || event.type === "messages_changed",
  );
}

/** A conversation's messages (up to the 500 most recent, oldest first). */
export function useMessages(groupId: string): Message[] {
  return useDataView<Message[]>(
    "[useMessages]",
    groupId ?? "",
    EMPTY_ROWS,
    !!groupId,
    (db, id) => db.dbGetMessages(id),
    // An empty id is a message update, which may concern any conversation.
    (event, id) => event.type === "messages_changed" && (event.groupId === id || !event.groupId),
  );
}

/** The conversation record, or null while not loaded or when it does not exist. */
export function useGroup(groupId: string): Group | null {
  return useDataView<Group | null>(
    "[useGroup]",
    groupId ?? "",
    null,
    !!groupId,
    (db, id) => db.dbGetGroup(id),
    (event) => event.type === "groups_changed",
  );
}

/** The conversation's member rows in the store's order. */
export function useGroupMembers(groupId: string): GroupMember[] {
  return useDataView<GroupMember[]>(
    "[useGroupMembers]",
    groupId ?? "",
    EMPTY_ROWS,
    !!groupId,
    (db, id) => db.dbGetGroupMembers(id),
    (event, id) => event.type === "members_changed" && event.groupId === id,
  );
}

/** The user with that public key, or null. */
export function useUserByPubkey(publicKey: string): User | null {
  return useDataView<User | null>(
    "[useUserByPubkey]",
    publicKey ?? "",
    null,
    !!publicKey,
    (db, key) => db.dbGetUserByPubkey(key),
    (event) => event.type === "users_changed",
  );
}
