/*
 * Turns store records into JSON text and supplies fresh record ids and the current time in
 * milliseconds. Each serializer appends one object to the caller's string without clearing it, so
 * a caller can build a larger text around several objects. The helpers `key` and `opt_text` handle
 * commas and missing values, and the order of the calls is the order of the fields.
 */
#include "zelvor/store/records.hpp"

#include "zelvor/common/json_write.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace zelvor::store {
namespace zj = zelvor::json;

namespace {

// Writes the `"key":` prefix of a field, with the comma before all but the first.
void key(std::string& out, const char* name, bool first = false) {
  // The caller must flag the first field itself: "id" is written without a comma, and the fields
  // after it each bring their own.
  if (!first) out.push_back(',');
  zj::append_string(out, name);
  out.push_back(':');
}

// A missing value is written as null, not left out, so an object has the same fields whatever the
// record holds.
void opt_text(std::string& out, const std::optional<std::string>& v) {
  if (v) zj::append_string(out, *v); else zj::append_null(out);
}

}  // namespace

void serialize_user(const User& r, std::string& out) {
  out.push_back('{');
  key(out, "id", true); zj::append_string(out, r.id);
  key(out, "public_key"); zj::append_string(out, r.public_key);
  key(out, "name"); opt_text(out, r.name);
  key(out, "picture"); opt_text(out, r.picture);
  key(out, "created_at"); zj::append_f64(out, r.created_at);
  out.push_back('}');
}

void serialize_group(const Group& r, std::string& out) {
  out.push_back('{');
  key(out, "id", true); zj::append_string(out, r.id);
  key(out, "name"); zj::append_string(out, r.name);
  key(out, "recipient_pubkey"); opt_text(out, r.recipient_pubkey);
  // The stored text is passed on as it is; nothing is decrypted here.
  key(out, "encrypted_state"); opt_text(out, r.encrypted_state);
  key(out, "is_group"); zj::append_bool(out, r.is_group);
  key(out, "created_at"); zj::append_f64(out, r.created_at);
  out.push_back('}');
}

void serialize_group_member(const GroupMember& r, std::string& out) {
  out.push_back('{');
  key(out, "id", true); zj::append_string(out, r.id);
  key(out, "group_id"); zj::append_string(out, r.group_id);
  key(out, "user_id"); zj::append_string(out, r.user_id);
  key(out, "role"); zj::append_string(out, r.role);
  key(out, "created_at"); zj::append_f64(out, r.created_at);
  out.push_back('}');
}

void serialize_message(const Message& r, std::string& out) {
  out.push_back('{');
  key(out, "id", true); zj::append_string(out, r.id);
  key(out, "content"); zj::append_string(out, r.content);
  key(out, "author_id"); zj::append_string(out, r.author_id);
  key(out, "group_id"); zj::append_string(out, r.group_id);
  key(out, "created_at"); zj::append_f64(out, r.created_at);
  key(out, "status"); zj::append_string(out, r.status);
  // Written as an integer, unlike created_at, which is a double in the record.
  key(out, "kind"); zj::append_i64(out, r.kind);
  key(out, "nostr_event_id"); opt_text(out, r.nostr_event_id);
  out.push_back('}');
}

void serialize_conversation_row(const ConversationRow& r, std::string& out) {
  out.push_back('{');
  key(out, "id", true); zj::append_string(out, r.id);
  key(out, "name"); zj::append_string(out, r.name);
  key(out, "recipient_pubkey"); opt_text(out, r.recipient_pubkey);
  key(out, "is_group"); zj::append_bool(out, r.is_group);
  key(out, "created_at"); zj::append_f64(out, r.created_at);
  key(out, "last_message_content"); opt_text(out, r.last_message_content);
  key(out, "last_message_at");
  // The key is already out, so both branches must write a value or the object would be malformed.
  if (r.last_message_at) zj::append_f64(out, *r.last_message_at); else zj::append_null(out);
  out.push_back('}');
}

// Builds a random version 4 UUID in lowercase, 36 characters long. It throws if the random source
// fails, and inside a run_locked body that exception poisons the state.
std::string new_record_id() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    // getrandom may deliver fewer bytes than asked for, so the loop asks for the rest. A call
    // interrupted by a signal is simply repeated.
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "random source failed");
    }
    got += static_cast<std::size_t>(n);
  }
  // The high half of byte 6 becomes the version, so AB turns into 4B. The top two bits of byte 8
  // become the variant 10, so FF turns into BF. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0xF]);
  }
  return id;
}

std::optional<double> now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Tests the raw clock value, not `ms`: the cast rounds toward zero, so half a millisecond before
  // 1970 would look like 0.
  if (since.count() < 0) return std::nullopt;
  // A double holds whole milliseconds exactly up to 2^53, far beyond present times.
  return static_cast<double>(ms);
}

}  // namespace zelvor::store
