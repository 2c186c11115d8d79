/*
 * Takes page messages apart and sends each call to its handler. Parsing turns the text into a
 * command name and a payload of bytes or JSON; routing then splits on the name: "plugin:" commands
 * pass the gate and go to a registered plugin, others go to the host handler. A handler that
 * returns false gets the call answered with an error through the responder.
 */
#include <zelvor/shell/router.hpp>

#include "page_json.hpp"

#include <exception>

namespace zelvor::shell {

std::string not_found_text(std::string_view cmd) {
  return "Command " + std::string(cmd) + " not found";
}

std::string unavailable_text(std::string_view key) {
  return "Command " + std::string(key) + " is not offered by any plugin of this shell";
}

CommandRouter::CommandRouter(PluginGate gate, CommandHandler host)
    : gate_(std::move(gate)), host_(std::move(host)) {}

// A plugin with a name already in the map replaces the earlier one.
void CommandRouter::add_plugin(std::shared_ptr<Plugin> plugin) {
  if (!plugin) return;
  std::lock_guard lk(mu_);
  // The move is only a cast until the assignment runs, so name() is still called on a live
  // pointer.
  plugins_[plugin->name()] = std::move(plugin);
}

// Hands out a shared pointer, so the plugin outlives a replacement and the lock isn't held while
// it handles a call.
std::shared_ptr<Plugin> CommandRouter::plugin(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second;
}

void CommandRouter::route(Invocation&& inv) const {
  // Responder and name are copied out first, since inv is moved into the handler and a failure
  // must still be answered.
  auto responder = inv.responder;
  const std::string cmd = inv.cmd;
  auto fail = [&](const std::string& text) { responder->fail(Json(text).dump()); };
  constexpr std::string_view kPrefix = "plugin:";
  if (cmd.compare(0, kPrefix.size(), kPrefix) != 0) {
    if (!host_ || !host_(std::move(inv))) fail(not_found_text(cmd));
    return;
  }
  // Plugin commands: the grant check before anything else sees the call.
  // Without a gate nothing is granted.
  std::optional<std::string> refusal =
      gate_ ? gate_(cmd, inv.window_label, inv.local_page)
            : std::optional<std::string>("Command " + cmd + " not allowed by ACL");
  if (refusal) {
    fail(*refusal);
    return;
  }
  std::string_view rest = std::string_view(cmd).substr(kPrefix.size());
  auto bar = rest.find('|');
  // Both sides of the first '|' must be non-empty: "plugin:fs|read" gives "fs" and "read", while
  // "plugin:fs", "plugin:|read" and "plugin:fs|" are refused.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) {
    fail(unavailable_text(cmd));
    return;
  }
  auto p = plugin(rest.substr(0, bar));
  std::string command(rest.substr(bar + 1));
  try {
    if (!p || !p->handle(command, std::move(inv))) fail(unavailable_text(cmd));
  } catch (const std::exception& e) {
    // A plugin that throws before it answered must not leave the page
    // waiting, nor unwind into the event loop.
    fail(e.what());
  }
}

namespace {

std::optional<Bytes> base64_decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      // Padding counts only in the last two places of the last group; elsewhere '=' fails as a
      // character outside the alphabet.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        // After one '=' only another may follow, so "TQ=A" is refused.
        if (pad) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, of which each '=' drops a byte: "TQ==" gives 19, 16, 0, 0,
    // so n is 0x4D0000 and only 0x4D is written.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(std::uint8_t(n >> 16));
    if (pad < 2) out.push_back(std::uint8_t(n >> 8));
    if (pad < 1) out.push_back(std::uint8_t(n));
  }
  return out;
}

}  // namespace

Result<PageMessage> parse_page_message(std::string_view text) {
  MessageTree tree(text);
  if (auto refusal = tree.refusal()) return Result<PageMessage>::err(*refusal);
  Json& j = tree.root();
  PageMessage m;
  m.cmd = tree.take_cmd();
  // "bytes" wins when both members are present; with neither, the payload is an empty object.
  if (auto b = j.find("bytes"); b != j.end()) {
    if (!b->is_string()) return Result<PageMessage>::err("malformed IPC bytes payload");
    auto bytes = base64_decode(b->get_ref<const std::string&>());
    if (!bytes) return Result<PageMessage>::err("malformed IPC bytes payload");
    m.payload.value = std::move(*bytes);
  } else if (auto p = j.find("payload"); p != j.end()) {
    m.payload.value = std::move(*p);
  } else {
    m.payload.value = Json::object();
  }
  return Result<PageMessage>::ok(std::move(m));
}

// The wipe comes after parsing, which reads the buffer in place, and covers refused messages too.
Result<PageMessage> read_and_wipe_page_message(char* text, std::size_t size) {
  auto m = parse_page_message(std::string_view(text, size));
  wipe_memory(text, size);
  return m;
}

// The first character carries the outcome and the JSON follows unchanged: a success with null is
// "1null".
std::string encode_reply(bool ok, std::string_view json_text) {
  std::string out(ok ? "1" : "0");
  out += json_text;
  return out;
}

}  // namespace zelvor::shell
