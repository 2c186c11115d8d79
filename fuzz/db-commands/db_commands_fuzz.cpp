// libFuzzer target for the host commands as the page calls them: the
// dispatcher's argument decoding, the db_* bodies over a real SQLCipher
// store, and the JSON records they answer (records.cpp).
//
// Input: page messages, one per line, run in order against a store emptied
// before each input. An argument text "@u", "@g" or "@m" stands for the id of
// the last user, conversation or message created by this input (the ids are
// random, so the fuzzer could not name them otherwise). A first byte 0x01
// instead makes records from the rest (FuzzedDataProvider) and checks that
// their JSON reads back as the same fields.
//
// Checks beyond "no crash":
// - a known command is answered exactly once, an unknown one not at all;
//   an answer is JSON (a failure a JSON text);
// - the arguments are refused ("invalid args ...") exactly when the model
//   below of each command's arguments says they are wrong;
// - a record created holds the arguments it was made from (a conversation
//   created under an id already taken: the one stored), and reading it
//   back (db_get_user, db_get_group, db_get_messages, db_get_group_members)
//   gives the same record: what the page sent is what the store keeps.
#include <zelvor/app/dispatch.hpp>
#include <zelvor/shell/router.hpp>
#include <zelvor/store/records.hpp>
#include <zelvor/store/store.hpp>

#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "fake_app.hpp"
#include "json_checks.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace zelvor;
using fuzz::check;
using shell::Json;

namespace {

enum class Arg { Text, OptText, Bool, Int, OptInt, OptNumber };

struct Command {
  std::vector<std::pair<const char*, Arg>> args;
};

// Each command's arguments, as the dispatcher is meant to decode them.
const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"greet", {{{"name", Arg::Text}}}},
      {"get_effective_data_dir", {}},
      {"vault_file_exists", {}},
      {"pin_flag_exists", {}},
      {"set_pin_flag", {{{"enabled", Arg::Bool}}}},
      {"db_create_user", {{{"publicKey", Arg::Text}, {"name", Arg::OptText}, {"picture", Arg::OptText}}}},
      {"db_get_user", {{{"id", Arg::Text}}}},
      {"db_get_user_by_pubkey", {{{"publicKey", Arg::Text}}}},
      {"db_get_all_users", {}},
      {"db_update_user", {{{"id", Arg::Text}, {"name", Arg::OptText}, {"picture", Arg::OptText}}}},
      {"db_create_group",
       {{{"name", Arg::Text}, {"recipientPubkey", Arg::OptText}, {"isGroup", Arg::Bool}, {"id", Arg::OptText}}}},
      {"db_get_all_groups", {}},
      {"db_get_group", {{{"id", Arg::Text}}}},
      {"db_find_group_by_recipient", {{{"recipientPubkey", Arg::Text}}}},
      {"db_update_group", {{{"id", Arg::Text}, {"name", Arg::OptText}, {"encryptedState", Arg::OptText}}}},
      {"db_delete_group", {{{"id", Arg::Text}}}},
      {"db_add_group_member", {{{"groupId", Arg::Text}, {"userId", Arg::Text}, {"role", Arg::Text}}}},
      {"db_get_group_members", {{{"groupId", Arg::Text}}}},
      {"db_create_message",
       {{{"content", Arg::Text},
         {"authorId", Arg::Text},
         {"groupId", Arg::Text},
         {"status", Arg::Text},
         {"kind", Arg::Int},
         {"nostrEventId", Arg::OptText},
         {"createdAt", Arg::OptNumber}}}},
      {"db_get_messages", {{{"groupId", Arg::Text}, {"limit", Arg::OptInt}}}},
      {"db_has_message_with_nostr_id", {{{"nostrEventId", Arg::Text}}}},
      {"db_update_message", {{{"id", Arg::Text}, {"content", Arg::OptText}, {"status", Arg::OptText}}}},
      {"db_get_pending_messages", {{{"groupId", Arg::Text}}}},
      {"db_get_groups_with_last_message", {}},
  };
  return table;
}

bool is_i64(const Json& v) {
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
  return v.is_number_integer();
}

bool fits(const Json* v, Arg a) {
  const bool optional = a == Arg::OptText || a == Arg::OptInt || a == Arg::OptNumber;
  if (!v) return optional;
  if (optional && v->is_null()) return true;
  switch (a) {
    case Arg::Text:
    case Arg::OptText: return v->is_string();
    case Arg::Bool: return v->is_boolean();
    case Arg::Int:
    case Arg::OptInt: return is_i64(*v);
    case Arg::OptNumber: return v->is_number();
  }
  return false;
}

// Whether the dispatcher must take the payload's arguments.
bool args_valid(const Command& c, const shell::Payload& p) {
  if (c.args.empty()) return true;
  if (p.is_bytes()) return false;
  const Json& j = p.json();
  for (const auto& [key, kind] : c.args) {
    const Json* v = nullptr;
    if (j.is_object()) {
      auto it = j.find(key);
      if (it != j.end()) v = &*it;
    }
    if (!fits(v, kind)) return false;
  }
  return true;
}

struct Answer {
  int count = 0;
  bool ok = false;
  std::string text;
};

class Recorder : public shell::Responder {
 public:
  explicit Recorder(std::shared_ptr<Answer> a) : a_(std::move(a)) {}
  void ok(std::string t) override { put(true, std::move(t)); }
  void fail(std::string t) override { put(false, std::move(t)); }

 private:
  void put(bool ok, std::string t) {
    ++a_->count;
    a_->ok = ok;
    a_->text = std::move(t);
  }
  std::shared_ptr<Answer> a_;
};

struct Fixture {
  test::FakeApp app;
  std::filesystem::path dir;
  Fixture() {
    // In memory where the system has it: a store write syncs the file.
    std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/zelvor-fuzz-db-XXXXXX" : "/tmp/zelvor-fuzz-db-XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr, "no temporary folder");
    dir = tmpl;
    app.path_resolver.roaming = dir;
    app.path_resolver.local = dir;
    auto a = call("db_init", Json{{"encryptionKey", std::string(64, '1')}});
    check(a.ok, "the store does not open");
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  Answer call(const std::string& cmd, shell::Payload payload) {
    auto answer = std::make_shared<Answer>();
    shell::Invocation inv;
    inv.cmd = cmd;
    inv.payload = std::move(payload);
    inv.app = &app;
    inv.responder = std::make_shared<Recorder>(answer);
    const bool known = app::dispatch_command(std::move(inv));
    check(known == (commands().count(cmd) != 0 || cmd == "db_init" || cmd == "delete_vault_file"),
          "the dispatcher knows a command it should not, or not one it should");
    check(answer->count == (known ? 1 : 0), "a command was not answered exactly once");
    return *answer;
  }
  Answer call(const std::string& cmd, Json args) {
    shell::Payload p;
    p.value = std::move(args);
    return call(cmd, std::move(p));
  }

  void empty_store() {
    auto db = app.managed.get<store::DbState>();
    char* err = nullptr;
    const int rc = sqlite3_exec(db->connection->get(),
                                "DELETE FROM messages; DELETE FROM group_members; DELETE FROM groups; DELETE FROM users;",
                                nullptr, nullptr, &err);
    sqlite3_free(err);
    check(rc == SQLITE_OK, "the store cannot be emptied");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Json read_answer(const Answer& a) {
  auto v = shell::read_page_json(a.text);
  check(v.has_value(), "an answer is no JSON");
  fuzz::check_read_value(*v);
  if (!a.ok) check(v->is_string(), "a failure is no JSON text");
  return std::move(*v);
}

// The argument under `key`, as the command body got it (absent: null).
Json arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? Json(nullptr) : *it;
}

void check_field(const Json& record, const char* field, const Json& expected) {
  check(record.contains(field), "a record lacks a field");
  if (record[field] != expected) {
    std::fprintf(stderr, "field %s: %s, made from %s\n", field, record[field].dump().c_str(), expected.dump().c_str());
    fuzz::fail("a record does not hold what it was made from");
  }
}

// A record read back by `cmd` {key: id}, or from the list it answers, equals `record`.
void check_reads_back(const char* cmd, const char* key, const std::string& id, const Json& record) {
  auto a = fixture().call(cmd, Json{{key, id}});
  check(a.ok, "a record just written cannot be read");
  const Json back = read_answer(a);
  if (back.is_array()) {
    for (const auto& r : back)
      if (r.is_object() && r.value("id", "") == record["id"].get<std::string>()) {
        check(r == record, "a record reads back different");
        return;
      }
    fuzz::fail("a record just written is not in its list");
  }
  check(back == record, "a record reads back different");
}

struct Last {
  std::string user, group, message;
};

// Replaces the placeholders among the argument texts.
void substitute(Json& args, const Last& last) {
  if (!args.is_object()) return;
  for (auto& [key, v] : args.items()) {
    if (!v.is_string()) continue;
    const auto& s = v.get_ref<const std::string&>();
    if (s == "@u") v = last.user;
    else if (s == "@g") v = last.group;
    else if (s == "@m") v = last.message;
  }
}

void run_message(std::string_view line, Last& last) {
  auto m = shell::parse_page_message(line);
  if (!m) return;
  const std::string cmd = m.value->cmd;
  // Not run: re-keying the store, and a command that deletes a file.
  if (cmd == "db_init" || cmd == "delete_vault_file") return;
  if (!m.value->payload.is_bytes()) substitute(std::get<Json>(m.value->payload.value), last);
  const shell::Payload payload = m.value->payload;
  // A conversation created under an id already taken is the one stored.
  std::optional<Json> existing;
  if (cmd == "db_create_group" && !payload.is_bytes() && payload.json().is_object()) {
    auto id = payload.json().find("id");
    if (id != payload.json().end() && id->is_string()) {
      auto found = fixture().call("db_get_group", Json{{"id", *id}});
      if (found.ok) existing = read_answer(found);
    }
  }
  // So is a user created under a public key already taken.
  if (cmd == "db_create_user" && !payload.is_bytes() && payload.json().is_object()) {
    auto key = payload.json().find("publicKey");
    if (key != payload.json().end() && key->is_string()) {
      auto found = fixture().call("db_get_user_by_pubkey", Json{{"publicKey", *key}});
      if (found.ok) existing = read_answer(found);
    }
  }
  auto a = fixture().call(cmd, std::move(m.value->payload));
  auto known = commands().find(cmd);
  if (known == commands().end()) return;
  const Json answer = read_answer(a);
  const bool refused = !a.ok && answer.get<std::string>().rfind("invalid args ", 0) == 0;
  check(refused != args_valid(known->second, payload), "the arguments were decoded unlike their model");
  if (!a.ok) return;

  const Json& args = payload.json();
  if (cmd == "db_create_user" && existing && !existing->is_null()) {
    check(answer == *existing, "a user created under a taken public key is not the stored one");
    last.user = answer["id"].get<std::string>();
  } else if (cmd == "db_create_user") {
    check_field(answer, "public_key", arg(args, "publicKey"));
    check_field(answer, "name", arg(args, "name"));
    check_field(answer, "picture", arg(args, "picture"));
    last.user = answer["id"].get<std::string>();
    check_reads_back("db_get_user", "id", last.user, answer);
  } else if (cmd == "db_create_group" && existing && !existing->is_null()) {
    check(answer == *existing, "a conversation created under a taken id is not the stored one");
    last.group = answer["id"].get<std::string>();
  } else if (cmd == "db_create_group") {
    check_field(answer, "name", arg(args, "name"));
    check_field(answer, "recipient_pubkey", arg(args, "recipientPubkey"));
    check_field(answer, "is_group", arg(args, "isGroup"));
    if (!arg(args, "id").is_null()) check_field(answer, "id", arg(args, "id"));
    last.group = answer["id"].get<std::string>();
    check_reads_back("db_get_group", "id", last.group, answer);
  } else if (cmd == "db_add_group_member") {
    check_field(answer, "group_id", arg(args, "groupId"));
    check_field(answer, "user_id", arg(args, "userId"));
    check_field(answer, "role", arg(args, "role"));
    check_reads_back("db_get_group_members", "groupId", arg(args, "groupId").get<std::string>(), answer);
  } else if (cmd == "db_create_message") {
    check_field(answer, "content", arg(args, "content"));
    check_field(answer, "author_id", arg(args, "authorId"));
    check_field(answer, "group_id", arg(args, "groupId"));
    check_field(answer, "status", arg(args, "status"));
    check_field(answer, "kind", arg(args, "kind"));
    check_field(answer, "nostr_event_id", arg(args, "nostrEventId"));
    if (!arg(args, "createdAt").is_null())
      check(answer["created_at"].get<double>() == arg(args, "createdAt").get<double>(),
            "a message's time is not the one given");
    last.message = answer["id"].get<std::string>();
    check_reads_back("db_get_messages", "groupId", arg(args, "groupId").get<std::string>(), answer);
  }
}

// ---- records made directly ------------------------------------------------------

std::optional<std::string> opt_text(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return std::nullopt;
  return in.ConsumeRandomLengthString(64);
}

void check_text(const Json& r, const char* field, const std::string& s) {
  if (fuzz::valid_utf8(s)) check(r[field] == s, "a record's text reads back different");
}

void check_opt(const Json& r, const char* field, const std::optional<std::string>& s) {
  if (!s) check(r[field].is_null(), "an absent text reads back present");
  else check_text(r, field, *s);
}

void check_time(const Json& r, const char* field, double v) {
  if (std::isfinite(v)) check(r[field].is_number() && r[field].get<double>() == v, "a time reads back different");
  else check(r[field].is_null(), "a time that is no number is not written as null");
}

// The record's JSON reads back as its fields (texts that are UTF-8, finite
// times); JSON that is not well formed is never written.
void check_records(FuzzedDataProvider& in) {
  store::Message m;
  m.id = in.ConsumeRandomLengthString(40);
  m.content = in.ConsumeRandomLengthString(200);
  m.author_id = in.ConsumeRandomLengthString(40);
  m.group_id = in.ConsumeRandomLengthString(40);
  m.created_at = in.ConsumeFloatingPoint<double>();
  m.status = in.ConsumeRandomLengthString(16);
  m.kind = in.ConsumeIntegral<std::int64_t>();
  m.nostr_event_id = opt_text(in);
  store::ConversationRow c;
  c.id = in.ConsumeRandomLengthString(40);
  c.name = in.ConsumeRandomLengthString(64);
  c.recipient_pubkey = opt_text(in);
  c.is_group = in.ConsumeBool();
  c.created_at = in.ConsumeFloatingPoint<double>();
  c.last_message_content = opt_text(in);
  if (in.ConsumeBool()) c.last_message_at = in.ConsumeFloatingPoint<double>();

  std::string text;
  store::serialize_message(m, text);
  const bool texts_ok = fuzz::valid_utf8(text);
  auto r = shell::read_page_json(text);
  if (texts_ok) check(r.has_value(), "a message record is no JSON");
  if (r) {
    check_text(*r, "id", m.id);
    check_text(*r, "content", m.content);
    check_text(*r, "author_id", m.author_id);
    check_text(*r, "group_id", m.group_id);
    check_time(*r, "created_at", m.created_at);
    check_text(*r, "status", m.status);
    check((*r)["kind"] == m.kind, "a message's kind reads back different");
    check_opt(*r, "nostr_event_id", m.nostr_event_id);
  }
  text.clear();
  store::serialize_conversation_row(c, text);
  r = shell::read_page_json(text);
  if (fuzz::valid_utf8(text)) check(r.has_value(), "a conversation row is no JSON");
  if (r) {
    check_text(*r, "id", c.id);
    check_text(*r, "name", c.name);
    check_opt(*r, "recipient_pubkey", c.recipient_pubkey);
    check((*r)["is_group"] == c.is_group, "a conversation's kind reads back different");
    check_time(*r, "created_at", c.created_at);
    check_opt(*r, "last_message_content", c.last_message_content);
    if (c.last_message_at) check_time(*r, "last_message_at", *c.last_message_at);
    else check((*r)["last_message_at"].is_null(), "an absent time reads back present");
  }
}

}  // namespace

// The store opens before the first input (its key derivation is slow under
// the sanitizers and must not count against an input's time limit).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0x01) {
    FuzzedDataProvider in(data + 1, size - 1);
    check_records(in);
    return 0;
  }
  fixture().empty_store();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Last last;
  std::size_t at = 0;
  for (int n = 0; n < 16 && at <= text.size(); ++n) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    run_message(text.substr(at, end - at), last);
    at = end + 1;
  }
  return 0;
}
