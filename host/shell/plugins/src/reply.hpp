// Answering page commands: JSON text through the Responder, failures as JSON
// strings, argument lookup in the page's argument object.
#pragma once

#include "zelvor/shell/app.hpp"

#include <string>
#include <string_view>

namespace zelvor::shell::detail {

// JSON text of a value; invalid UTF-8 in texts (file names) becomes U+FFFD.
inline std::string to_text(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline void answer(const Invocation& inv, const Json& value) {
  if (inv.responder) inv.responder->ok(to_text(value));
}

inline void fail(const Invocation& inv, std::string_view error) {
  if (inv.responder) inv.responder->fail(to_text(Json(std::string(error))));
}

// The named argument, or nullptr when it is absent, is null, or the page sent
// no argument object.
inline const Json* arg(const Invocation& inv, std::string_view name) {
  if (inv.payload.is_bytes()) return nullptr;
  const Json& args = inv.payload.json();
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(name));
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

inline std::string invalid_arg(std::string_view command, std::string_view name,
                               std::string_view expected) {
  std::string s = "invalid argument `";
  s.append(name).append("` of ").append(command).append(": expected ").append(expected);
  return s;
}

}  // namespace zelvor::shell::detail
