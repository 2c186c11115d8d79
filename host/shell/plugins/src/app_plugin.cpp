/*
 * Answers a known command with one field of the stored info and returns true; an unknown command
 * returns false with nothing sent, which leaves the reply to the caller.
 */
#include "reply.hpp"
#include "zelvor/shell/plugins.hpp"

namespace zelvor::shell {

bool AppPlugin::handle(const std::string& command, Invocation&& inv) {
  if (command == "name") {
    detail::answer(inv, info_.name);
  } else if (command == "version") {
    detail::answer(inv, info_.version);
  } else if (command == "identifier") {
    detail::answer(inv, info_.identifier);
  } else if (command == "shell_version") {
    detail::answer(inv, info_.shell_version);
  } else if (command == "bundle_type") {
    detail::answer(inv, info_.bundle_type ? Json(*info_.bundle_type) : Json(nullptr));
  } else {
    return false;
  }
  return true;
}

}  // namespace zelvor::shell
