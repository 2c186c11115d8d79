// Bodies of the db_* commands. Each runs in the command frame (run_locked):
// statements are prepared anew on every call and no transaction is opened,
// so every write takes effect by itself.
#include "sql.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace zelvor::store {

namespace {

using Binder = std::function<std::optional<DbError>(Stmt&)>;

// Turns the row a statement currently stands on into a record, or into a ColumnError when a column
// cannot be read. It is called only after a step that gave SQLITE_ROW.
template <class R>
using Reader = Col<R> (*)(sqlite3_stmt*);
// Writers must append to the string and leave what it holds: read_list passes one string that
// already has the bracket and the earlier records in it.
template <class R>
using Writer = void (*)(const R&, std::string&);

CmdResult fail(DbError e) { return CmdResult::err(db_error_text(std::move(e))); }

// A list: an unreadable row is left out; a failing preparation or step fails
// the command (a step fails on a damaged page, and a list cut short there
// would show part of the data as if it were all of it).
// `arrange`, when given, puts the rows read in their final order first.
template <class R>
CmdResult read_list(sqlite3* db, std::string_view sql, const Binder& bind, Reader<R> read, Writer<R> write,
                    void (*arrange)(std::vector<R>&) = nullptr) {
  // The variant owns the statement and `st` below only refers into it, so `prepared` has to live
  // until the last step and read are done.
  auto prepared = Stmt::prepare(db, sql);
  if (auto* e = std::get_if<DbError>(&prepared)) return fail(*e);
  auto& st = std::get<Stmt>(prepared);
  // A query without parameters passes nullptr, which makes an empty std::function. Only this
  // helper tests for that; the other helpers call `bind` at once and need a real one.
  if (bind) {
    if (auto e = bind(st)) return fail(*e);
  }
  std::vector<R> rows;
  int rc;
  // The code of the last step is kept after the loop, because both the normal end and a failure
  // leave it.
  while ((rc = st.step()) == SQLITE_ROW) {
    auto row = read(st.get());
    // A row that gave a ColumnError is skipped here without ending the loop.
    if (auto* rec = std::get_if<R>(&row)) rows.push_back(std::move(*rec));
  }
  // The error is fetched before anything else is done on the connection, which holds only the
  // state of its latest call.
  if (rc != SQLITE_DONE) return fail(last_error(db));
  // Ordering works on the records' fields, so it has to come before they are turned into text.
  if (arrange) arrange(rows);
  std::string out = "[";
  // The comma goes before every record but the first: three rows give [a,b,c], one gives [a], none
  // gives [].
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    write(rows[i], out);
  }
  out.push_back(']');
  return CmdResult::ok(std::move(out));
}

// A single-record lookup: the record, or null for no row, a failing binding
// or an unreadable row; a failing step fails the command (damage is not "no
// such record").
template <class R>
CmdResult read_one_or_null(sqlite3* db, std::string_view sql, const Binder& bind, Reader<R> read,
                           Writer<R> write) {
  auto prepared = Stmt::prepare(db, sql);
  if (auto* e = std::get_if<DbError>(&prepared)) return fail(*e);
  auto& st = std::get<Stmt>(prepared);
  // A binder returns an error or nothing, so a true value here means that binding failed.
  if (bind(st)) return CmdResult::ok("null");
  // One step is enough: when several rows match, those after the first are not looked at.
  const int rc = st.step();
  if (rc == SQLITE_DONE) return CmdResult::ok("null");
  if (rc != SQLITE_ROW) return fail(last_error(db));
  auto row = read(st.get());
  auto* rec = std::get_if<R>(&row);
  // The column error is dropped here, while read_one hands its message to the caller.
  if (rec == nullptr) return CmdResult::ok("null");
  std::string out;
  write(*rec, out);
  return CmdResult::ok(std::move(out));
}

// A single-record read whose every failure is the command's error.
template <class R>
CmdResult read_one(sqlite3* db, std::string_view sql, const Binder& bind, Reader<R> read, Writer<R> write) {
  auto prepared = Stmt::prepare(db, sql);
  if (auto* e = std::get_if<DbError>(&prepared)) return fail(*e);
  auto& st = std::get<Stmt>(prepared);
  if (auto e = bind(st)) return fail(*e);
  const int rc = st.step();
  // The create commands call this after an insert that was passed over. If the row they expect is
  // not there either, the caller gets this error and not a null that looks like an answer.
  if (rc == SQLITE_DONE) return CmdResult::err("Query returned no rows");
  if (rc != SQLITE_ROW) return fail(last_error(db));
  auto row = read(st.get());
  if (auto* e = std::get_if<ColumnError>(&row)) return CmdResult::err(e->message);
  std::string out;
  write(std::get<R>(row), out);
  return CmdResult::ok(std::move(out));
}

// A statement without result rows; gives the number of changed rows.
std::variant<int, DbError> execute(sqlite3* db, std::string_view sql, const Binder& bind) {
  auto prepared = Stmt::prepare(db, sql);
  if (auto* e = std::get_if<DbError>(&prepared)) return *e;
  auto& st = std::get<Stmt>(prepared);
  if (auto e = bind(st)) return *e;
  int rc;
  // Rows, if there are any, are stepped over unread: the statement has run to its end only when a
  // step gives SQLITE_DONE.
  while ((rc = st.step()) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return last_error(db);
  // SQLite counts the rows of the latest finished INSERT, UPDATE or DELETE on this connection, so
  // the number is read before another write can replace it. An INSERT OR IGNORE that was passed
  // over gives 0, which is how the create commands notice an existing row.
  return sqlite3_changes(db);
}

// Runs binders in order, stopping at the first error.
template <class... F>
std::optional<DbError> all(F&&... steps) {
  // The comma fold below runs the steps from left to right and skips the rest once `err` is set.
  // With three steps of which the second fails, the third is not called and the second's error is
  // returned, so it is still the first thing that went wrong.
  std::optional<DbError> err;
  ((err ? void() : void(err = steps())), ...);
  return err;
}

// An update of the row whose id is ?3 that keeps each of its two columns
// where the new value (?1, ?2) is not given (`sql` COALESCEs them); answers null.
CmdResult update_by_id(sqlite3* db, const char* sql, const std::optional<std::string>& first,
                       const std::optional<std::string>& second, const std::string& id) {
  // An absent value is bound as NULL and COALESCE then falls back to the stored column; an empty
  // string is a value and replaces it. So a column cannot be set back to NULL this way. The count
  // of changed rows is not looked at: an id that matches nothing also answers null.
  auto r = execute(db, sql, [&](Stmt& s) {
    return all([&] { return s.bind_opt_text(1, first); }, [&] { return s.bind_opt_text(2, second); },
               [&] { return s.bind_text(3, id); });
  });
  if (auto* e = std::get_if<DbError>(&r)) return fail(*e);
  return CmdResult::ok("null");
}

// The answer of commands that need the current time when now_millis has none to give.
constexpr const char* kClockBefore1970 = "system clock reads a time before 1970";

// Used after a successful insert to answer with the record held in memory, which saves reading the
// row back.
template <class R>
std::string to_json(const R& r, Writer<R> write) {
  std::string out;
  write(r, out);
  return out;
}

// Callers append their own WHERE or ORDER BY, beginning with a space. The reader is given just the
// statement, so a change to the column list here has to be matched in read_user, and likewise for
// kGroupCols in read_group.
constexpr const char* kUserCols = "SELECT id, public_key, name, picture, created_at FROM users";
constexpr const char* kGroupCols =
    "SELECT id, name, recipient_pubkey, encrypted_state, is_group, created_at FROM groups";

}  // namespace

// Both walk the index on (group_id, created_at) backwards from a
// conversation's newest message (ties: the later stored first), so neither
// reads nor sorts the rest of its history.
const char* const kMessagesPageSql =
    "SELECT id, content, author_id, group_id, created_at, status, kind, nostr_event_id"
    " FROM messages WHERE group_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2";

// The inner SELECT picks at most one rowid, so each conversation gives exactly one row. With
// messages at 100, 200 and 200 it takes the 200 that was stored later. LEFT JOIN keeps
// conversations without messages, with both message columns NULL. The rows come in no promised
// order; most_recent_first arranges them afterwards.
const char* const kConversationsSql =
    "SELECT g.id, g.name, g.recipient_pubkey, g.is_group, g.created_at, m.content, m.created_at\n"
    "FROM groups g\n"
    "LEFT JOIN messages m ON m.rowid = (\n"
    "SELECT rowid FROM messages WHERE group_id = g.id ORDER BY created_at DESC, rowid DESC LIMIT 1)";

namespace {

// The page is read newest first; it is shown oldest first.
void oldest_first(std::vector<Message>& page) { std::reverse(page.begin(), page.end()); }

// Latest message first, or the conversation's own time when it has none.
void most_recent_first(std::vector<ConversationRow>& rows) {
  // A conversation made at 500 without messages stands before one made at 100 whose last message
  // is from 400; once that one gets a message at 600 it moves to the front. The stable sort leaves
  // rows with equal times in the order the query gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const ConversationRow& a, const ConversationRow& b) {
    return a.last_message_at.value_or(a.created_at) > b.last_message_at.value_or(b.created_at);
  });
}

}  // namespace

// ---- users ---------------------------------------------------------------------

CmdResult db_create_user(DbState& state, const std::string& public_key,
                         const std::optional<std::string>& name,
                         const std::optional<std::string>& picture) {
  // The body runs while run_locked holds the state's mutex, which is not recursive, so it must use
  // the helpers above and not call another db_* command. The same holds for the other bodies
  // below.
  return run_locked(state, [&](Connection& c) {
    const auto now = now_millis();
    // Checked before anything is written, so a failure here leaves the table as it was.
    if (!now) return CmdResult::err(kClockBefore1970);
    // new_record_id throws when the system's random source fails. The exception leaves the body,
    // and run_locked then marks the state poisoned for the rest of the run.
    User u{new_record_id(), public_key, name, picture, *now};
    auto changed = execute(
        c.get(),
        "INSERT OR IGNORE INTO users (id, public_key, name, picture, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        [&](Stmt& s) {
          return all([&] { return s.bind_text(1, u.id); }, [&] { return s.bind_text(2, u.public_key); },
                     [&] { return s.bind_opt_text(3, u.name); }, [&] { return s.bind_opt_text(4, u.picture); },
                     [&] { return s.bind_f64(5, u.created_at); });
        });
    if (auto* e = std::get_if<DbError>(&changed)) return fail(*e);
    // A changed row means that this user is new, and `u` holds just what was stored.
    if (std::get<int>(changed) > 0) return CmdResult::ok(to_json(u, serialize_user));
    // The insert was passed over, so the answer is the user already stored under this public key,
    // with its own id, name, picture and time. The name and picture passed in are not applied;
    // db_update_user does that.
    return read_one<User>(c.get(), std::string(kUserCols) + " WHERE public_key = ?1",
                          [&](Stmt& s) { return s.bind_text(1, public_key); }, read_user, serialize_user);
  });
}

// An id that is not stored answers null, which is a success and not an error.
CmdResult db_get_user(DbState& state, const std::string& id) {
  return run_locked(state, [&](Connection& c) {
    return read_one_or_null<User>(c.get(), std::string(kUserCols) + " WHERE id = ?1",
                                  [&](Stmt& s) { return s.bind_text(1, id); }, read_user, serialize_user);
  });
}

CmdResult db_get_user_by_pubkey(DbState& state, const std::string& public_key) {
  return run_locked(state, [&](Connection& c) {
    return read_one_or_null<User>(c.get(), std::string(kUserCols) + " WHERE public_key = ?1",
                                  [&](Stmt& s) { return s.bind_text(1, public_key); }, read_user,
                                  serialize_user);
  });
}

// Users without a name come first, because SQLite sorts NULL before any text in ascending order.
CmdResult db_get_all_users(DbState& state) {
  return run_locked(state, [&](Connection& c) {
    return read_list<User>(c.get(), std::string(kUserCols) + " ORDER BY name", nullptr, read_user,
                           serialize_user);
  });
}

// Each value left out keeps what is stored, so the name can be changed without knowing the
// picture.
CmdResult db_update_user(DbState& state, const std::string& id, const std::optional<std::string>& name,
                         const std::optional<std::string>& picture) {
  return run_locked(state, [&](Connection& c) {
    return update_by_id(c.get(),
                        "UPDATE users SET name = COALESCE(?1, name), picture = COALESCE(?2, picture) WHERE id = ?3",
                        name, picture, id);
  });
}

// ---- conversations and members -------------------------------------------------

CmdResult db_create_group(DbState& state, const std::string& name,
                          const std::optional<std::string>& recipient_pubkey, bool is_group,
                          const std::optional<std::string>& id) {
  return run_locked(state, [&](Connection& c) {
    const auto now = now_millis();
    if (!now) return CmdResult::err(kClockBefore1970);
    // A caller that passes its own id can repeat the call: the second one finds the row and
    // answers with it. The encrypted state starts empty and is not among the inserted columns;
    // db_update_group fills it in later.
    Group g{id ? *id : new_record_id(), name, recipient_pubkey, std::nullopt, is_group, *now};
    auto changed = execute(
        c.get(),
        "INSERT OR IGNORE INTO groups (id, name, recipient_pubkey, is_group, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        [&](Stmt& s) {
          return all([&] { return s.bind_text(1, g.id); }, [&] { return s.bind_text(2, g.name); },
                     [&] { return s.bind_opt_text(3, g.recipient_pubkey); },
                     [&] { return s.bind_i64(4, g.is_group ? 1 : 0); },
                     [&] { return s.bind_f64(5, g.created_at); });
        });
    if (auto* e = std::get_if<DbError>(&changed)) return fail(*e);
    if (std::get<int>(changed) > 0) return CmdResult::ok(to_json(g, serialize_group));
    // Looks the conversation up by g.id, the id that was tried, and not by recipient. The stored
    // name and recipient are returned, even where they differ from those passed in.
    return read_one<Group>(c.get(), std::string(kGroupCols) + " WHERE id = ?1",
                           [&](Stmt& s) { return s.bind_text(1, g.id); }, read_group, serialize_group);
  });
}

// Sorted by when the conversation was made, not by its latest message;
// db_get_groups_with_last_message gives the latter order.
CmdResult db_get_all_groups(DbState& state) {
  return run_locked(state, [&](Connection& c) {
    return read_list<Group>(c.get(), std::string(kGroupCols) + " ORDER BY created_at DESC", nullptr,
                            read_group, serialize_group);
  });
}

CmdResult db_get_group(DbState& state, const std::string& id) {
  return run_locked(state, [&](Connection& c) {
    return read_one_or_null<Group>(c.get(), std::string(kGroupCols) + " WHERE id = ?1",
                                   [&](Stmt& s) { return s.bind_text(1, id); }, read_group, serialize_group);
  });
}

// Gives at most one conversation, even if several share the recipient, and null when there is
// none.
CmdResult db_find_group_by_recipient(DbState& state, const std::string& recipient_pubkey) {
  return run_locked(state, [&](Connection& c) {
    return read_one_or_null<Group>(c.get(), std::string(kGroupCols) + " WHERE recipient_pubkey = ?1",
                                   [&](Stmt& s) { return s.bind_text(1, recipient_pubkey); }, read_group,
                                   serialize_group);
  });
}

// The id and the time of creation are not touched, so the place in db_get_all_groups stays the
// same.
CmdResult db_update_group(DbState& state, const std::string& id, const std::optional<std::string>& name,
                          const std::optional<std::string>& encrypted_state) {
  return run_locked(state, [&](Connection& c) {
    return update_by_id(c.get(),
                        "UPDATE groups SET name = COALESCE(?1, name), "
                        "encrypted_state = COALESCE(?2, encrypted_state) WHERE id = ?3",
                        name, encrypted_state, id);
  });
}

CmdResult db_delete_group(DbState& state, const std::string& id) {
  return run_locked(state, [&](Connection& c) {
    // Children first: the foreign keys carry no ON DELETE action.
    for (const char* sql : {"DELETE FROM messages WHERE group_id = ?1",
                            "DELETE FROM group_members WHERE group_id = ?1", "DELETE FROM groups WHERE id = ?1"}) {
      // Each DELETE takes effect by itself, so a failure leaves the earlier ones done and the
      // conversation's own row still there. Calling again with the same id carries on from that
      // point, since a DELETE that matches no rows is not an error. An unknown id therefore
      // answers null as well.
      auto r = execute(c.get(), sql, [&](Stmt& s) { return s.bind_text(1, id); });
      if (auto* e = std::get_if<DbError>(&r)) return fail(*e);
    }
    return CmdResult::ok("null");
  });
}

CmdResult db_add_group_member(DbState& state, const std::string& group_id, const std::string& user_id,
                              const std::string& role) {
  // The membership has an id of its own besides the conversation and the user it joins. The role
  // is stored as the text given, with no check here.
  return run_locked(state, [&](Connection& c) {
    const auto now = now_millis();
    if (!now) return CmdResult::err(kClockBefore1970);
    GroupMember m{new_record_id(), group_id, user_id, role, *now};
    auto r = execute(c.get(),
                     "INSERT OR IGNORE INTO group_members (id, group_id, user_id, role, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     [&](Stmt& s) {
                       return all([&] { return s.bind_text(1, m.id); }, [&] { return s.bind_text(2, m.group_id); },
                                  [&] { return s.bind_text(3, m.user_id); }, [&] { return s.bind_text(4, m.role); },
                                  [&] { return s.bind_f64(5, m.created_at); });
                     });
    if (auto* e = std::get_if<DbError>(&r)) return fail(*e);
    return CmdResult::ok(to_json(m, serialize_group_member));
  });
}

// A conversation without members, or an unknown one, gives an empty array. The query sets no
// order, so callers should not rely on one.
CmdResult db_get_group_members(DbState& state, const std::string& group_id) {
  return run_locked(state, [&](Connection& c) {
    return read_list<GroupMember>(
        c.get(), "SELECT id, group_id, user_id, role, created_at FROM group_members WHERE group_id = ?1",
        [&](Stmt& s) { return s.bind_text(1, group_id); }, read_group_member, serialize_group_member);
  });
}

// ---- messages -----------------------------------------------------------------------

CmdResult db_create_message(DbState& state, const std::string& content, const std::string& author_id,
                            const std::string& group_id, const std::string& status, std::int64_t kind,
                            const std::optional<std::string>& nostr_event_id,
                            const std::optional<double>& created_at) {
  return run_locked(state, [&](Connection& c) {
    // A time passed in is taken as it is and the clock is not asked, so such a message can be
    // stored even when the clock is unusable.
    const auto now = created_at ? created_at : now_millis();
    if (!now) return CmdResult::err(kClockBefore1970);
    Message m{new_record_id(), content, author_id, group_id, *now, status, kind, nostr_event_id};
    // A plain INSERT, unlike the other create commands: a conflict with a stored row is not passed
    // over but comes back as the command's error.
    auto r = execute(c.get(),
                     "INSERT INTO messages (id, content, author_id, group_id, created_at, status, kind, "
                     "nostr_event_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     [&](Stmt& s) {
                       return all([&] { return s.bind_text(1, m.id); }, [&] { return s.bind_text(2, m.content); },
                                  [&] { return s.bind_text(3, m.author_id); },
                                  [&] { return s.bind_text(4, m.group_id); },
                                  [&] { return s.bind_f64(5, m.created_at); },
                                  [&] { return s.bind_text(6, m.status); }, [&] { return s.bind_i64(7, m.kind); },
                                  [&] { return s.bind_opt_text(8, m.nostr_event_id); });
                     });
    if (auto* e = std::get_if<DbError>(&r)) return fail(*e);
    // Reached only when the insert succeeded, so `m` equals the stored row, including the new id
    // and the time chosen above.
    return CmdResult::ok(to_json(m, serialize_message));
  });
}

CmdResult db_get_messages(DbState& state, const std::string& group_id, const std::optional<std::int64_t>& limit) {
  return run_locked(state, [&](Connection& c) {
    // The newest `limit` messages, oldest of them first: a conversation that
    // outgrows the limit keeps showing what arrives.
    return read_list<Message>(
        c.get(), kMessagesPageSql,
        [&](Stmt& s) {
          // With a limit of 2 and messages at 10, 20 and 30, the query gives 30 and 20, and
          // oldest_first turns them into 20 and 30. A limit of 0 gives an empty array; a negative
          // one means no limit to SQLite.
          return all([&] { return s.bind_text(1, group_id); },
                     [&] { return s.bind_i64(2, limit ? *limit : DEFAULT_MESSAGE_LIMIT); });
        },
        read_message, serialize_message, oldest_first);
  });
}

CmdResult db_has_message_with_nostr_id(DbState& state, const std::string& nostr_event_id) {
  return run_locked(state, [&](Connection& c) {
    // COUNT(*) gives one row even when nothing matches, so "not stored" is read from a count of 0
    // and not from a missing row.
    auto prepared = Stmt::prepare(c.get(), "SELECT COUNT(*) FROM messages WHERE nostr_event_id = ?1");
    if (auto* e = std::get_if<DbError>(&prepared)) return fail(*e);
    auto& st = std::get<Stmt>(prepared);
    // Unlike read_one_or_null, a failed binding is an error here: answering "false" would tell the
    // caller that the message is not stored when nothing was looked up.
    if (auto e = st.bind_text(1, nostr_event_id)) return fail(*e);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return CmdResult::err("Query returned no rows");
    if (rc != SQLITE_ROW) return fail(last_error(c.get()));
    auto n = col_i64(st.get(), 0);
    if (auto* e = std::get_if<ColumnError>(&n)) return CmdResult::err(e->message);
    return CmdResult::ok(std::get<std::int64_t>(n) > 0 ? "true" : "false");
  });
}

CmdResult db_update_message(DbState& state, const std::string& id, const std::optional<std::string>& content,
                            const std::optional<std::string>& status, const std::optional<double>& created_at) {
  return run_locked(state, [&](Connection& c) {
    // update_by_id binds exactly three parameters, so a new time needs the statement of its own
    // below. Without one, the stored time and with it the message's place in the list stay as they
    // are.
    if (!created_at)
      return update_by_id(c.get(),
                          "UPDATE messages SET content = COALESCE(?1, content), status = COALESCE(?2, status) "
                          "WHERE id = ?3",
                          content, status, id);
    // A message read late moves within its second to where its sender wrote it.
    auto r = execute(c.get(),
                     "UPDATE messages SET content = COALESCE(?1, content), status = COALESCE(?2, status), "
                     "created_at = ?4 WHERE id = ?3",
                     [&](Stmt& s) {
                       // Numbers and not positions tie values to the SQL: ?4 stands before ?3 in
                       // the text, yet the id is still 3, as in update_by_id. Content and status
                       // keep their stored values when absent.
                       return all([&] { return s.bind_opt_text(1, content); },
                                  [&] { return s.bind_opt_text(2, status); }, [&] { return s.bind_text(3, id); },
                                  [&] { return s.bind_f64(4, *created_at); });
                     });
    if (auto* e = std::get_if<DbError>(&r)) return fail(*e);
    return CmdResult::ok("null");
  });
}

// Sorted in SQL from the oldest, with messages of equal time in the order they were stored. That
// is the same order db_get_messages shows after its reversal, but here there is no limit, so no
// page has to be cut from the newest end.
CmdResult db_get_pending_messages(DbState& state, const std::string& group_id) {
  return run_locked(state, [&](Connection& c) {
    return read_list<Message>(
        c.get(),
        "SELECT id, content, author_id, group_id, created_at, status, kind, nostr_event_id"
        " FROM messages WHERE group_id = ?1 AND status = 'decryption_pending'"
        " ORDER BY created_at ASC, rowid ASC",
        [&](Stmt& s) { return s.bind_text(1, group_id); }, read_message, serialize_message);
  });
}

// The sort key is the last message's time or, without one, the conversation's own, so the ordering
// is done on the records read and not by the query, which can then take each newest message
// straight from the index.
CmdResult db_get_groups_with_last_message(DbState& state) {
  return run_locked(state, [&](Connection& c) {
    return read_list<ConversationRow>(c.get(), kConversationsSql, nullptr, read_conversation_row,
                                      serialize_conversation_row, most_recent_first);
  });
}

}  // namespace zelvor::store
