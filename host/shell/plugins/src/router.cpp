/*
 * Takes one plugin call through the grant check, the split of its key and the lookup by plugin
 * name. The check comes first, so a refused call gets the refusal text whether or not such a
 * plugin exists. Errors are sent through a responder copied beforehand.
 */
#include "reply.hpp"
#include "zelvor/shell/plugins.hpp"

#include <exception>

namespace zelvor::shell {

std::string not_offered_text(std::string_view key) {
  std::string s = "Command ";
  s.append(key).append(" is not offered by any plugin of this shell");
  return s;
}

void route_plugin_command(const config::CommandAuthority& authority,
                          const std::vector<std::shared_ptr<Plugin>>& plugins,
                          Invocation&& inv) {
  const std::string key = inv.cmd;
  const auto responder = inv.responder;  // kept: a plugin may take `inv`
  auto reply_error = [&](std::string_view text) {
    if (responder) responder->fail(detail::to_text(Json(std::string(text))));
  };

  if (auto refusal = config::check_plugin_command(authority, key, inv.window_label, inv.local_page)) {
    reply_error(*refusal);
    return;
  }
  const auto name = config::split_plugin_command(key);
  if (!name) {
    reply_error(not_offered_text(key));
    return;
  }
  for (const auto& plugin : plugins) {
    if (!plugin || plugin->name() != name->plugin) continue;
    try {
      if (plugin->handle(std::string(name->command), std::move(inv))) return;
    } catch (const std::exception& e) {
      reply_error(e.what());
      return;
    }
    // Only the first plugin of that name is asked; when it returns false, the call falls through
    // to the not-offered answer.
    break;
  }
  reply_error(not_offered_text(key));
}

}  // namespace zelvor::shell
