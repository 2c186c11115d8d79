/*
 * Routes a named request to its handler and answers it with JSON text through the request's
 * responder. dispatch_command finds the handler in a table, the handler decodes its arguments with
 * Args, and the result or error text is encoded for the responder. File commands run their bodies
 * through the data directory functions, while the db_* ones go through with_db, which queues the
 * body on the DbWorker when there is one. A handler may therefore return before its answer is
 * sent, so whatever a queued body uses has to be captured by value.
 */
#include <zelvor/app/data_dir.hpp>
#include <zelvor/app/db_worker.hpp>
#include <zelvor/app/dispatch.hpp>
#include <zelvor/common/json_write.hpp>
#include <zelvor/store/store.hpp>
#include <zelvor/vault/plugin.hpp>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

namespace zelvor::app {

using zelvor::shell::Invocation;
using zelvor::shell::Json;
using zelvor::shell::Result;

// ---- value descriptions in argument errors -------------------------------------

std::string float_display(double v) {
  // NaN is the one value unequal to itself; it and the infinities must leave here because they
  // have no digits or exponent to split below.
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-inf";
  // Shortest round-trip digits, then laid out in plain notation.
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double, which fits easily in 64 bytes.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = false;
  std::size_t i = 0;
  if (sci[0] == '-') {
    neg = true;
    i = 1;
  }
  auto e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  int exp = std::stoi(sci.substr(e + 1));
  // digits d1 d2 ... dn represent d1.d2...dn × 10^exp
  std::string out;
  if (neg) out.push_back('-');
  int n = static_cast<int>(digits.size());
  // 1500 is written 1.5e+03, so digits is "15" and point is 4, and two zeros are appended to give
  // "1500.0". 0.05 is 5e-02, so point is -1 and one zero follows "0.". 12.5 has digits "125" and
  // point 2, which splits them as "12" and "5".
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    // Whole numbers keep a ".0" so that the error text still shows a float and not an integer.
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

// The string between double quotes, with '"' and '\\' escaped and control
// characters written as escapes.
std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  // The decoding below trusts the lead byte for the length and reads that many bytes unchecked, so
  // the text must be valid UTF-8 first.
  std::string text = utf8_lossy(s);
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xC0) {
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // The mask keeps the payload bits of the lead byte. For C3 A9 len is 2, C3 & 1F is 3, and
      // shifting by 6 and adding 29 hex gives U+00E9.
      cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", cp);
          out += hex;
        } else {
          out.append(text, i, len);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Names the kind of a JSON value, with its content for scalars, for use after "invalid type:" or
// "invalid value:" in Args.
std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_display(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unit value";
}

std::string greet(const std::string& name) {
  return "Hello, " + name + "! Zelvor's host greets you.";
}

namespace {

// ---- argument decoding -------------------------------------------------------------

// Decodes the arguments of one request in order; the first failure is kept
// and every later argument is skipped.
class Args {
 public:
  // Keeps a reference, and the error texts read the command name through it, so decoding must be
  // finished before the invocation is moved away.
  Args(const Invocation& inv) : inv_(inv) {}

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

  // After a failure the return value is only an empty placeholder. Callers decode all their
  // arguments and then test failed() once before using them.
  std::string text(const char* key, const char* expected = "a string") {
    const Json* v = required(key);
    if (!v) return {};
    if (!v->is_string()) return type_error(key, *v, expected), std::string();
    return v->get<std::string>();
  }

  // nullopt stands for absent, null and failed alike; only failed() tells the last one apart.
  std::optional<std::string> opt_text(const char* key) {
    const Json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return type_error(key, *v, "a string"), std::nullopt;
    return v->get<std::string>();
  }

  bool boolean(const char* key) {
    const Json* v = required(key);
    if (!v) return false;
    if (!v->is_boolean()) return type_error(key, *v, "a boolean"), false;
    return v->get<bool>();
  }

  std::int64_t integer(const char* key) {
    const Json* v = required(key);
    if (!v) return 0;
    return to_i64(key, *v).value_or(0);
  }

  std::optional<std::int64_t> opt_integer(const char* key) {
    const Json* v = optional(key);
    if (!v) return std::nullopt;
    return to_i64(key, *v);
  }

  // is_number also accepts JSON integers, so 5 arrives as 5.0.
  std::optional<double> opt_number(const char* key) {
    const Json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) return type_error(key, *v, "f64"), std::nullopt;
    return v->get<double>();
  }

 private:
  // Overwrites error_ without looking; the first error survives because required and optional
  // return early once failed() is true. A missing text argument id of db_get_user gives: invalid
  // args `id` for command `db_get_user`: command db_get_user missing required key id.
  void fail(const char* key, const std::string& reason) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + inv_.cmd + "`: " + reason;
  }

  void type_error(const char* key, const Json& v, const char* expected) {
    fail(key, "invalid type: " + describe_unexpected(v) + ", expected " + expected);
  }

  // The value under `key`, or nullptr when there is none (the payload is
  // not an object or lacks the key). Raw bytes fail every keyed argument.
  const Json* lookup(const char* key, bool& bytes) {
    bytes = false;
    if (inv_.payload.is_bytes()) {
      bytes = true;
      return nullptr;
    }
    const Json& p = inv_.payload.json();
    if (!p.is_object()) return nullptr;
    auto it = p.find(key);
    // A key holding null is found and returned as a value; required passes it on, so it fails as a
    // wrong type and not as a missing key.
    return it == p.end() ? nullptr : &*it;
  }

  const Json* required(const char* key) {
    if (failed()) return nullptr;
    bool bytes;
    const Json* v = lookup(key, bytes);
    if (bytes) return bytes_error(key), nullptr;
    if (!v) {
      fail(key, "command " + inv_.cmd + " missing required key " + key);
      return nullptr;
    }
    return v;
  }

  // Null and an absent key both mean no value.
  const Json* optional(const char* key) {
    if (failed()) return nullptr;
    bool bytes;
    const Json* v = lookup(key, bytes);
    if (bytes) return bytes_error(key), nullptr;
    if (!v || v->is_null()) return nullptr;
    return v;
  }

  void bytes_error(const char* key) {
    fail(key, "command " + inv_.cmd + " expected a value for key " + key +
                  " but the IPC call used a bytes payload");
  }

  std::optional<std::int64_t> to_i64(const char* key, const Json& v) {
    // The JSON library's is_number_integer is also true for unsigned values, so those are excluded
    // here and get the range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // 9223372036854775807 still fits; one more is reported as an invalid value, because wrapping
      // would turn it negative. A float such as 5.0 is a type error even though it is whole.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(u);
      fail(key, "invalid value: " + describe_unexpected(v) + ", expected i64");
      return std::nullopt;
    }
    type_error(key, v, "i64");
    return std::nullopt;
  }

  const Invocation& inv_;
  std::optional<std::string> error_;
};

// ---- answers -------------------------------------------------------------------------

void answer_ok(Invocation& inv, std::string json_text) {
  // Without a responder the answer is dropped, but the command's effects have already happened.
  if (inv.responder) inv.responder->ok(std::move(json_text));
}

void answer_err(Invocation& inv, const std::string& text) {
  // The error text is quoted so that the responder receives valid JSON on failure as well.
  if (inv.responder) inv.responder->fail(zelvor::json::quote(text));
}

void answer(Invocation& inv, const Result<std::string>& json_result) {
  if (json_result) answer_ok(inv, *json_result.value);
  else answer_err(inv, json_result.error);
}

// Encodes a success value with the given function; the encoder is not called for an error.
template <class T, class Encode>
void answer_with(Invocation& inv, const Result<T>& r, Encode encode) {
  if (!r) return answer_err(inv, r.error);
  std::string out;
  encode(out, *r.value);
  answer_ok(inv, std::move(out));
}

void answer_unit(Invocation& inv, const Result<Unit>& r) {
  answer_with(inv, r, [](std::string& out, const Unit&) { zelvor::json::append_null(out); });
}

void answer_bool(Invocation& inv, const Result<bool>& r) {
  answer_with(inv, r, [](std::string& out, bool b) { zelvor::json::append_bool(out, b); });
}

void answer_text(Invocation& inv, const Result<std::string>& r) {
  answer_with(inv, r,
              [](std::string& out, const std::string& s) { zelvor::json::append_string(out, s); });
}

// Dereferences the application handle unchecked; dispatch_command turns away requests without one
// before these handlers run.
const zelvor::shell::PathResolver& paths_of(const Invocation& inv) { return inv.app->paths(); }

// Runs a db_* body with the managed database state: on the database's
// thread when the application has one (the body then owns everything it
// reads), otherwise here. A body that throws still gets its one answer.
template <class F>
void with_db(Invocation& inv, F body) {
  auto state = inv.app ? inv.app->state().get<zelvor::store::DbState>() : nullptr;
  if (!state) return answer_err(inv, zelvor::store::kNotInitialized);
  // The job takes the state and the responder, not the invocation, because inv is a local of
  // dispatch_command and may be gone when the worker gets to the job.
  auto job = [state, responder = inv.responder, body = std::move(body)] {
    Result<std::string> r;
    try {
      r = body(*state);
    } catch (const std::exception& e) {
      r = Result<std::string>::err(e.what());
    }
    if (!responder) return;
    if (r) responder->ok(std::move(*r.value));
    else responder->fail(zelvor::json::quote(r.error));
  };
  auto worker = inv.app->state().get<DbWorker>();
  // submit receives a copy, so job is still intact when a stopping worker refuses it, and it then
  // runs on the calling thread.
  if (!worker || !worker->submit(job)) job();
}

// ---- the commands ----------------------------------------------------------------------

using Handler = void (*)(Invocation&);

// Returns from the enclosing handler, which must have its invocation named inv. It belongs after
// the last argument is decoded and before any of them is used.
#define ZELVOR_FAIL_ON_ARGS(a) \
  if ((a).failed()) return answer_err(inv, (a).error())

namespace st = zelvor::store;

// The db_* commands that take no argument, and those whose one argument is
// the text `Key`.
template <st::CmdResult (*Body)(st::DbState&)>
void h_db_all(Invocation& inv) {
  with_db(inv, [=](st::DbState& s) { return Body(s); });
}
// Key and Body are template arguments, so each pair yields a plain function that fits the Handler
// pointer in the table.
template <const char* Key, st::CmdResult (*Body)(st::DbState&, const std::string&)>
void h_db_by_text(Invocation& inv) {
  Args a(inv);
  auto value = a.text(Key);
  ZELVOR_FAIL_ON_ARGS(a);
  with_db(inv, [=](st::DbState& s) { return Body(s, value); });
}
// Template arguments cannot be string literals, so the keys are named arrays with static storage.
constexpr char kId[] = "id";
constexpr char kPublicKey[] = "publicKey";
constexpr char kRecipientPubkey[] = "recipientPubkey";
constexpr char kGroupId[] = "groupId";
constexpr char kNostrEventId[] = "nostrEventId";

void h_greet(Invocation& inv) {
  Args a(inv);
  auto name = a.text("name", "a borrowed string");
  ZELVOR_FAIL_ON_ARGS(a);
  answer_text(inv, Result<std::string>::ok(greet(name)));
}
void h_get_effective_data_dir(Invocation& inv) { answer_text(inv, get_effective_data_dir(paths_of(inv))); }
void h_vault_file_exists(Invocation& inv) { answer_bool(inv, vault_file_exists(paths_of(inv))); }
void h_pin_flag_exists(Invocation& inv) { answer_bool(inv, pin_flag_exists(paths_of(inv))); }
void h_database_file_exists(Invocation& inv) { answer_bool(inv, database_file_exists(paths_of(inv))); }
void h_set_pin_flag(Invocation& inv) {
  Args a(inv);
  bool enabled = a.boolean("enabled");
  ZELVOR_FAIL_ON_ARGS(a);
  answer_unit(inv, set_pin_flag(paths_of(inv), enabled));
}
void h_delete_vault_file(Invocation& inv) {
  Args a(inv);
  auto path = a.opt_text("path");
  ZELVOR_FAIL_ON_ARGS(a);
  // The deletion takes its turn after the vault's pending saves, so that a
  // save requested before it cannot bring the old file back afterwards.
  if (auto vault = inv.app->state().get<zelvor::vault::VaultPlugin>()) {
    vault->run_after_saves([inv = std::move(inv), path]() mutable {
      answer_unit(inv, delete_vault_file(paths_of(inv), path));
    });
    return;
  }
  answer_unit(inv, delete_vault_file(paths_of(inv), path));
}
void h_db_init(Invocation& inv) {
  Args a(inv);
  auto key = a.text("encryptionKey");
  // The key is wiped on every way out of the body (the payload it was read
  // from wipes itself).
  struct WipeKey {
    std::string& key;
    ~WipeKey() { zelvor::shell::wipe_string(key); }
  } wipe_key{key};
  ZELVOR_FAIL_ON_ARGS(a);
  // Resolved before queueing, so a directory error is answered at once and the body needs nothing
  // from inv.
  auto dir = resolve_data_dir(*inv.app);
  if (!dir) return answer_err(inv, dir.error);
  // The body's own copy of the key, wiped when the last holder lets go.
  std::shared_ptr<std::string> held(new std::string(key), [](std::string* k) {
    zelvor::shell::wipe_string(*k);
    delete k;
  });
  with_db(inv, [held, data_dir = *dir.value](st::DbState& s) { return st::db_init(s, data_dir, *held); });
}
void h_db_create_user(Invocation& inv) {
  Args a(inv);
  auto public_key = a.text("publicKey");
  auto name = a.opt_text("name");
  auto picture = a.opt_text("picture");
  ZELVOR_FAIL_ON_ARGS(a);
  with_db(inv, [=](st::DbState& s) { return st::db_create_user(s, public_key, name, picture); });
}
// An absent name and a null name both reach db_update_user as nullopt, so a request cannot express
// a difference between them.
void h_db_update_user(Invocation& inv) {
  Args a(inv);
  auto id = a.text("id");
  auto name = a.opt_text("name");
  auto picture = a.opt_text("picture");
  ZELVOR_FAIL_ON_ARGS(a);
  with_db(inv, [=](st::DbState& s) { return st::db_update_user(s, id, name, picture); });
}
// Decoding order decides which error is reported: if name and isGroup are both missing, the answer
// mentions name only.
void h_db_create_group(Invocation& inv) {
  Args a(inv);
  auto name = a.text("name");
  auto recipient = a.opt_text("recipientPubkey");
  bool is_group = a.boolean("isGroup");
  auto id = a.opt_text("id");
  ZELVOR_FAIL_ON_ARGS(a);
  with_db(inv, [=](st::DbState& s) { return st::db_create_group(s, name, recipient, is_group, id); });
}
void h_db_update_group(Invocation& inv) {
  Args a(inv);
  auto id = a.text("id");
  auto name = a.opt_text("name");
  auto encrypted_state = a.opt_text("encryptedState");
  ZELVOR_FAIL_ON_ARGS(a);
  with_db(inv, [=](st::DbState& s) { return st::db_update_group(s, id, name, encrypted_state); });
}
void h_db_add_group_member(Invocation& inv) {
  Args a(inv);
  auto group_id = a.text("groupId");
  auto user_id = a.text("userId");
  auto role = a.text("role");
  ZELVOR_FAIL_ON_ARGS(a);
  with_db(inv, [=](st::DbState& s) { return st::db_add_group_member(s, group_id, user_id, role); });
}
// kind has to be a JSON integer within the signed 64-bit range, while createdAt may be an integer
// or a float.
void h_db_create_message(Invocation& inv) {
  Args a(inv);
  auto content = a.text("content");
  auto author_id = a.text("authorId");
  auto group_id = a.text("groupId");
  auto status = a.text("status");
  auto kind = a.integer("kind");
  auto nostr_event_id = a.opt_text("nostrEventId");
  auto created_at = a.opt_number("createdAt");
  ZELVOR_FAIL_ON_ARGS(a);
  with_db(inv, [=](st::DbState& s) {
    return st::db_create_message(s, content, author_id, group_id, status, kind, nostr_event_id,
                                 created_at);
  });
}
void h_db_get_messages(Invocation& inv) {
  Args a(inv);
  auto group_id = a.text("groupId");
  // Only the type and the 64-bit range are checked; a negative limit is passed to db_get_messages
  // as it came.
  auto limit = a.opt_integer("limit");
  ZELVOR_FAIL_ON_ARGS(a);
  with_db(inv, [=](st::DbState& s) { return st::db_get_messages(s, group_id, limit); });
}
void h_db_update_message(Invocation& inv) {
  Args a(inv);
  auto id = a.text("id");
  auto content = a.opt_text("content");
  auto status = a.opt_text("status");
  auto created_at = a.opt_number("createdAt");
  ZELVOR_FAIL_ON_ARGS(a);
  with_db(inv, [=](st::DbState& s) { return st::db_update_message(s, id, content, status, created_at); });
}

#undef ZELVOR_FAIL_ON_ARGS

// One row of the command table; name views a string literal, so it stays valid for the whole run.
struct Entry {
  std::string_view name;
  Handler handler;
};

// In registration order; matching tries the names of the request's length
// in this order.
constexpr Entry kCommands[] = {
    {"greet", h_greet},
    {"get_effective_data_dir", h_get_effective_data_dir},
    {"vault_file_exists", h_vault_file_exists},
    {"pin_flag_exists", h_pin_flag_exists},
    {"database_file_exists", h_database_file_exists},
    {"set_pin_flag", h_set_pin_flag},
    {"delete_vault_file", h_delete_vault_file},
    {"db_init", h_db_init},
    {"db_create_user", h_db_create_user},
    {"db_get_user", h_db_by_text<kId, st::db_get_user>},
    {"db_get_user_by_pubkey", h_db_by_text<kPublicKey, st::db_get_user_by_pubkey>},
    {"db_get_all_users", h_db_all<st::db_get_all_users>},
    {"db_update_user", h_db_update_user},
    {"db_create_group", h_db_create_group},
    {"db_get_all_groups", h_db_all<st::db_get_all_groups>},
    {"db_get_group", h_db_by_text<kId, st::db_get_group>},
    {"db_find_group_by_recipient", h_db_by_text<kRecipientPubkey, st::db_find_group_by_recipient>},
    {"db_update_group", h_db_update_group},
    {"db_delete_group", h_db_by_text<kId, st::db_delete_group>},
    {"db_add_group_member", h_db_add_group_member},
    {"db_get_group_members", h_db_by_text<kGroupId, st::db_get_group_members>},
    {"db_create_message", h_db_create_message},
    {"db_get_messages", h_db_get_messages},
    {"db_has_message_with_nostr_id", h_db_by_text<kNostrEventId, st::db_has_message_with_nostr_id>},
    {"db_update_message", h_db_update_message},
    {"db_get_pending_messages", h_db_by_text<kGroupId, st::db_get_pending_messages>},
    {"db_get_groups_with_last_message", h_db_all<st::db_get_groups_with_last_message>},
};

// The shortest and longest names in the table: "greet" has 5 characters and
// "db_get_groups_with_last_message" has 31. A new command outside these bounds is never found
// until they are widened.
constexpr std::size_t kMinName = 5, kMaxName = 31;

Handler find_handler(std::string_view name) {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const auto& e : kCommands)
    if (e.name.size() == name.size() && e.name == name) return e.handler;
  return nullptr;
}

}  // namespace

// Returns whether the name is a known command, not whether it succeeded; failures go to the
// responder. The request is moved from only after a handler is found, so on false the caller still
// holds it whole.
bool dispatch_command(Invocation&& request) {
  Handler h = find_handler(request.cmd);
  if (!h) return false;
  Invocation inv = std::move(request);
  // h_greet is the one handler that uses no application state, so it alone may run without a
  // handle.
  if (!inv.app && h != h_greet) {
    answer_err(inv, "no application handle for command " + inv.cmd);
    return true;
  }
  try {
    h(inv);
  } catch (const std::exception& e) {
    // A body that throws still gets its one answer.
    answer_err(inv, e.what());
  }
  return true;
}

}  // namespace zelvor::app
