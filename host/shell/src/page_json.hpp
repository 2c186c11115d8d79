// The JSON reader of page messages. A strict reader (RFC 8259, the values and
// refusals of the library reader used elsewhere in the host) with two
// differences that the page's texts need:
// - a lone UTF-16 surrogate (the "\ud83d" that JSON.stringify writes for
//   one, or its three raw bytes) reads as U+FFFD; a valid pair is the
//   character it encodes;
// - it leaves no copy of the text's values in memory it frees: it builds
//   every text, array and object at its final size, so no buffer is
//   reallocated, and it keeps no buffer of its own.
#pragma once

#include <zelvor/shell/app.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zelvor::shell {

// Deepest nesting of arrays and objects that a page message may hold (the
// outermost object counts as one level).
inline constexpr int kMaxPageJsonDepth = 512;

// The value of `text`, or nothing when it is not one JSON value (with
// optional white space around it and an optional UTF-8 byte order mark in
// front) or nests deeper than `max_depth`.
std::optional<Json> read_page_json(std::string_view text, int max_depth = kMaxPageJsonDepth);

// The first tree of a page message ({"cmd": text, ...}), wiped when it goes:
// what the message carries is moved out of it, not copied. Deeper nesting
// than any message of the page bridge is refused: copying or writing out
// JSON recurses once per level, so far deeper values would exhaust the
// stack.
class MessageTree {
 public:
  explicit MessageTree(std::string_view text) : j_(read_page_json(text, kMaxPageJsonDepth)) {}
  ~MessageTree() {
    if (j_) wipe_json(*j_);
  }
  MessageTree(const MessageTree&) = delete;
  MessageTree& operator=(const MessageTree&) = delete;

  // Why the text is no message with a command name, or nothing.
  std::optional<std::string> refusal() const {
    if (!j_ || !j_->is_object()) return "malformed IPC message";
    auto cmd = j_->find("cmd");
    if (cmd == j_->end() || !cmd->is_string()) return "IPC message without a command name";
    return std::nullopt;
  }
  // Only once refusal() is nothing.
  Json& root() { return *j_; }
  std::string take_cmd() { return std::move((*j_)["cmd"].get_ref<std::string&>()); }

 private:
  std::optional<Json> j_;
};

}  // namespace zelvor::shell
