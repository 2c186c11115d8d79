// Records of the local store and their JSON form: an object with the fields'
// snake_case names as keys, in declared order, no whitespace; absent optional
// values are written as null with their key present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelvor::store {

struct User {
  std::string id;
  std::string public_key;
  std::optional<std::string> name;
  std::optional<std::string> picture;
  double created_at = 0;
};

struct Group {
  std::string id;
  std::string name;
  std::optional<std::string> recipient_pubkey;
  std::optional<std::string> encrypted_state;
  bool is_group = false;
  double created_at = 0;
};

struct GroupMember {
  std::string id;
  std::string group_id;
  std::string user_id;
  std::string role;
  double created_at = 0;
};

struct Message {
  std::string id;
  std::string content;
  std::string author_id;
  std::string group_id;
  double created_at = 0;
  std::string status;
  std::int64_t kind = 0;
  std::optional<std::string> nostr_event_id;
};

struct ConversationRow {
  std::string id;
  std::string name;
  std::optional<std::string> recipient_pubkey;
  bool is_group = false;
  double created_at = 0;
  std::optional<std::string> last_message_content;
  std::optional<double> last_message_at;
};

void serialize_user(const User& r, std::string& out);
void serialize_group(const Group& r, std::string& out);
void serialize_group_member(const GroupMember& r, std::string& out);
void serialize_message(const Message& r, std::string& out);
void serialize_conversation_row(const ConversationRow& r, std::string& out);

// A new random version-4 UUID, 36 lower-case characters, from the operating
// system's secure random source. Throws std::system_error when that source
// fails.
std::string new_record_id();

// Now as whole milliseconds since 1970, or nothing when the clock reads a
// time before 1970.
std::optional<double> now_millis();

}  // namespace zelvor::store
