/*
 * Turns folder kinds and path pieces into path text, without touching a file here. Both helpers
 * check argument types first and answer the call themselves, so the handler returns true even
 * after a failure and false only for a command it doesn't know.
 */
#include "reply.hpp"
#include "zelvor/shell/plugins.hpp"

#include <filesystem>

namespace zelvor::shell {
namespace {

void resolve_directory(Invocation& inv) {
  const Json* dir = detail::arg(inv, "directory");
  if (!dir || !dir->is_number_integer()) {
    detail::fail(inv, detail::invalid_arg("resolve_directory", "directory", "an integer"));
    return;
  }
  // Null and absent look alike here: both give nullptr, and the bare folder is answered.
  const Json* sub = detail::arg(inv, "path");
  if (sub && !sub->is_string()) {
    detail::fail(inv, detail::invalid_arg("resolve_directory", "path", "a text"));
    return;
  }
  if (!inv.app) {
    detail::fail(inv, "no application to resolve folders for");
    return;
  }
  const auto kind = dir->get<std::int64_t>();
  Result<std::filesystem::path> folder;
  if (kind == static_cast<int>(BaseDirectory::AppData)) {
    folder = inv.app->paths().app_data_dir();
  } else if (kind == static_cast<int>(BaseDirectory::AppLocalData)) {
    folder = inv.app->paths().app_local_data_dir();
  } else {
    detail::fail(inv, "unsupported directory kind " + std::to_string(kind));
    return;
  }
  if (!folder) {
    detail::fail(inv, folder.error);
    return;
  }
  std::filesystem::path p = *folder.value;
  // Joining an empty text would add a trailing "/" to the folder, so it is skipped.
  if (sub && !sub->get_ref<const std::string&>().empty()) p /= sub->get<std::string>();
  detail::answer(inv, p.string());
}

void join(Invocation& inv) {
  const Json* parts = detail::arg(inv, "paths");
  const auto bad = [&] { detail::fail(inv, detail::invalid_arg("join", "paths", "a list of texts")); };
  if (!parts || !parts->is_array()) return bad();
  std::filesystem::path p;
  for (const Json& part : *parts) {
    if (!part.is_string()) return bad();
    // ["a", "b"] gives "a/b" and ["a", "/b", "c"] gives "/b/c"; an empty list answers an empty
    // text.
    p /= part.get<std::string>();
  }
  detail::answer(inv, p.string());
}

}  // namespace

bool PathPlugin::handle(const std::string& command, Invocation&& inv) {
  if (command == "resolve_directory") {
    resolve_directory(inv);
  } else if (command == "join") {
    join(inv);
  } else {
    return false;
  }
  return true;
}

}  // namespace zelvor::shell
