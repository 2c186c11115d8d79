// libFuzzer target for the host's reader of page messages: the JSON reader
// (page_json.cpp) and the message on top of it (parse_page_message). The
// input is the text the page's bridge sent. Checks beyond "no crash":
// - a value read is UTF-8 throughout, within the nesting limit, and its JSON
//   text reads back as the same value;
// - the reader agrees with the library's strict reader (value for value,
//   refusal for refusal) wherever the two are meant to agree: no surrogate
//   escapes or encoded surrogates in the text, nesting within the limit;
// - a message read keeps its command name and payload, bytes decode to what
//   they encode again, and the text it was read from is wiped.
#include <zelvor/shell/router.hpp>

#include "json_checks.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace zelvor;
using fuzz::check;

namespace {

// Whether the text holds what the page reader reads unlike the strict one:
// a \u escape of a surrogate, the three bytes of an encoded surrogate, or a
// NUL byte (where the strict reader ends its input, taking what came before).
bool reads_unlike_strict(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xED || s[i] == 0) return true;
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) {
      const char c = s[i + 3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
  }
  return false;
}

void check_reader(std::string_view text) {
  const auto value = shell::read_page_json(text);
  if (value) fuzz::check_read_value(*value);
  if (reads_unlike_strict(text)) return;
  shell::Json strict;
  bool strict_ok = false;
  try {
    strict = shell::Json::parse(text.begin(), text.end(), nullptr, true, false);
    strict_ok = !strict.is_discarded();
  } catch (const std::exception&) {
  }
  if (strict_ok && fuzz::depth_of(strict) > shell::kMaxPageJsonDepth) {
    check(!value, "a value deeper than the limit was read");
    return;
  }
  check(strict_ok == value.has_value(), "the page reader and the strict reader disagree on a text");
  if (value) check(*value == strict, "the page reader reads a value unlike the strict reader");
}

void check_message(std::string_view text) {
  std::vector<char> copy(text.begin(), text.end());
  auto m = shell::read_and_wipe_page_message(copy.data(), copy.size());
  for (char c : copy) check(c == 0, "the message text was not wiped");
  const auto tree = shell::read_page_json(text);
  if (!m) {
    const bool is_message = tree && tree->is_object() && tree->contains("cmd") && (*tree)["cmd"].is_string();
    if (is_message) {
      // Refused with a command name: only for bytes that are no base64 text.
      check(tree->contains("bytes"), "a message with a command name was refused");
    }
    return;
  }
  check(tree && tree->is_object(), "a message was read from a text that is no object");
  check(m.value->cmd == (*tree)["cmd"].get<std::string>(), "the command name changed");
  auto& payload = m.value->payload;
  if (payload.is_bytes()) {
    const auto& bytes = std::get<shell::Bytes>(payload.value);
    std::string b64 = "{\"cmd\":\"x\",\"bytes\":\"";
    shell::append_base64(bytes, b64);
    b64 += "\"}";
    auto again = shell::parse_page_message(b64);
    check(again && again.value->payload.is_bytes(), "the bytes' base64 text is refused");
    check(std::get<shell::Bytes>(again.value->payload.value) == bytes, "the bytes read back different");
    return;
  }
  const auto& json = payload.json();
  if (tree->contains("payload")) check(json == (*tree)["payload"], "the payload changed");
  else check(json == shell::Json::object(), "a message without payload has one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_reader(text);
  check_message(text);
  return 0;
}
