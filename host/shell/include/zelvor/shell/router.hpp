// Routing of one command request from a page: host commands (names without
// "plugin:") go to the command handler; plugin commands pass the grant check
// first and then go to the plugin of that name.
#pragma once

#include <zelvor/shell/app.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvor::shell {

// The grant check: nullopt when the call may run, else the refusal text.
using PluginGate = std::function<std::optional<std::string>(
    std::string_view key, std::string_view window_label, bool local_page)>;

// "Command <name> not found": the answer to a host command nobody knows.
std::string not_found_text(std::string_view cmd);
// The answer to a granted plugin command that no registered plugin offers.
std::string unavailable_text(std::string_view key);

class CommandRouter {
 public:
  CommandRouter(PluginGate gate, CommandHandler host);
  // A plugin registered under a name already taken replaces the earlier one.
  void add_plugin(std::shared_ptr<Plugin> plugin);
  std::shared_ptr<Plugin> plugin(std::string_view name) const;
  // Answers the request exactly once (here or later through the plugin).
  void route(Invocation&& inv) const;

 private:
  PluginGate gate_;
  CommandHandler host_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins_;
};

// A message of the page bridge: {"cmd": text, "payload": JSON} or
// {"cmd": text, "bytes": base64}.
struct PageMessage {
  std::string cmd;
  Payload payload;
};
Result<PageMessage> parse_page_message(std::string_view text);
// parse_page_message over the text the page sent, which is wiped afterwards
// (the text may hold secrets: the database key, vault records).
Result<PageMessage> read_and_wipe_page_message(char* text, std::size_t size);

// A call of the page bridge's binary route (a request to the program's own
// origin at config::kBinaryCallPath), which carries bytes beside the JSON of
// a message without a JSON value per byte. Its body:
//   n (4 bytes, little-endian) | n bytes of UTF-8 JSON
//     {"cmd": text, "payload": object, "binary": [[name, length], ...]}
//   | the bytes of each named field, one after the other, in that order.
// Each named field becomes a binary value of the payload object under its
// name; a name the payload already holds, lengths that do not add up to the
// rest of the body, or bytes without a payload object are refused.
Result<PageMessage> parse_binary_call(std::span<const std::uint8_t> body);

// The first byte of a binary-route answer: then JSON of a success, JSON of
// a failure, or the raw bytes of a success.
inline constexpr char kBinaryReplyOk = '1';
inline constexpr char kBinaryReplyFailed = '0';
inline constexpr char kBinaryReplyBytes = 'b';

// The reply text the page bridge reads: "1" + JSON on success, "0" + JSON on
// failure.
std::string encode_reply(bool ok, std::string_view json_text);

}  // namespace zelvor::shell
