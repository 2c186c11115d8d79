/*
 * Decides which directory holds the application's data and checks, creates or deletes the vault,
 * database and pin flag files in it. Each file operation starts from resolve_data_dir, which
 * prefers the environment variable over the PathResolver, and then joins a fixed file name to the
 * result. The directory is worked out anew on each call, so nothing here has to be initialised
 * first. Failures travel back as the error text of a Result. The UTF-8 helpers exist because a
 * native path may hold bytes that are not valid text.
 */
#include <zelvor/app/child_process.hpp>
#include <zelvor/app/data_dir.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zelvor::app {

using zelvor::shell::PathResolver;
using zelvor::shell::Result;
namespace fs = std::filesystem;

// ---- UTF-8 ------------------------------------------------------------------

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; on
// failure `bad` is the length of the maximal prefix of a valid sequence
// (at least 1), which one U+FFFD replaces.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Only the first continuation byte has a narrowed range: E0 and F0 would otherwise admit
  // overlong forms, ED the surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    // For E2 82 41 the byte 82 passes and bad becomes 2, then 41 fails, so one replacement covers
    // E2 82 and decoding resumes at 41.
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

// Both branches advance i by at least one byte, so the loop ends on malformed input too.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad;
    std::size_t n = utf8_seq(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad;
    std::size_t n = utf8_seq(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string display_path(const fs::path& p) { return utf8_lossy(p.native()); }

// ---- directories --------------------------------------------------------------

namespace {

int default_mkdir(const fs::path& p) { return ::mkdir(p.c_str(), 0777) == 0 ? 0 : errno; }

// stat follows symbolic links, so a link to a directory counts as one.
bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any stat failure reads as absent, a denied search permission on a parent included.
bool has_metadata(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The parent in the sense of the path's components: none for the root or a
// path without components.
std::optional<fs::path> parent_of(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  auto slash = s.find_last_of('/');
  // A lone relative component such as "data" has the empty path as its parent, which
  // create_dir_all accepts as present; nullopt would make it fail.
  if (slash == std::string::npos) return fs::path();
  std::string parent = s.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) parent = "/";
  return fs::path(parent);
}

}  // namespace

// Tries the deepest directory first and climbs only on ENOENT. With only a present, a/b/c fails,
// the recursive call makes a/b, and then a/b/c is tried again. An empty mkdir_fn selects
// default_mkdir.
Result<Unit> create_dir_all(const fs::path& dir,
                            const std::function<int(const fs::path&)>& mkdir_fn) {
  auto mk = mkdir_fn ? mkdir_fn : std::function<int(const fs::path&)>(default_mkdir);
  if (dir.empty()) return Result<Unit>::ok({});
  int e = mk(dir);
  if (e == 0) return Result<Unit>::ok({});
  if (e != ENOENT) {
    // An existing directory is success, while a regular file of that name reports the mkdir error.
    if (is_dir(dir)) return Result<Unit>::ok({});
    return Result<Unit>::err(proc::os_error_text(e));
  }
  auto parent = parent_of(dir);
  if (!parent) return Result<Unit>::err("failed to create whole tree");
  auto up = create_dir_all(*parent, mk);
  if (!up) return up;
  e = mk(dir);
  // Someone else may have made the directory since the first attempt, so the error counts only if
  // it still is not there.
  if (e == 0 || is_dir(dir)) return Result<Unit>::ok({});
  return Result<Unit>::err(proc::os_error_text(e));
}

// A variable that is unset or not valid UTF-8 falls through to the PathResolver. Only the
// directory from the variable is created here, so callers that write must not assume that the
// other one exists.
Result<fs::path> resolve_data_dir(const PathResolver& paths) {
  const char* env = std::getenv(kDataDirEnv);
  if (env && is_valid_utf8(env)) {
    fs::path dir(env);
    auto made = create_dir_all(dir);
    if (!made) return Result<fs::path>::err(made.error);
    return Result<fs::path>::ok(dir);
  }
  auto roaming = paths.app_data_dir();
  if (!roaming) return Result<fs::path>::err("unknown path");
  return roaming;
}

Result<fs::path> resolve_data_dir(const zelvor::shell::AppHandle& app) {
  return resolve_data_dir(app.paths());
}

// ---- command bodies -------------------------------------------------------------

namespace {

// `dir` joined with `name`; an empty directory gives the bare name.
fs::path in_dir(const fs::path& dir, const char* name) {
  return dir.empty() ? fs::path(name) : dir / name;
}

}  // namespace

Result<std::string> get_effective_data_dir(const PathResolver& paths) {
  auto dir = resolve_data_dir(paths);
  if (!dir) return Result<std::string>::err(dir.error);
  return Result<std::string>::ok(display_path(*dir.value));
}

Result<bool> vault_file_exists(const PathResolver& paths) {
  auto dir = resolve_data_dir(paths);
  if (!dir) return Result<bool>::err(dir.error);
  return Result<bool>::ok(has_metadata(in_dir(*dir.value, kVaultFileName)));
}

Result<bool> database_file_exists(const PathResolver& paths) {
  auto dir = resolve_data_dir(paths);
  if (!dir) return Result<bool>::err(dir.error);
  return Result<bool>::ok(has_metadata(in_dir(*dir.value, kDatabaseFileName)));
}

Result<bool> pin_flag_exists(const PathResolver& paths) {
  auto dir = resolve_data_dir(paths);
  if (!dir) return Result<bool>::err(dir.error);
  return Result<bool>::ok(has_metadata(in_dir(*dir.value, kPinFlagName)));
}

Result<Unit> set_pin_flag(const PathResolver& paths, bool enabled) {
  auto dir = resolve_data_dir(paths);
  if (!dir) return Result<Unit>::err(dir.error);
  fs::path flag = in_dir(*dir.value, kPinFlagName);
  if (enabled) {
    // The PathResolver's directory may not exist yet, and open creates the file but not its
    // parents.
    if (auto made = create_dir_all(*dir.value); !made) return made;
    int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Result<Unit>::err(proc::os_error_text(errno));
    ssize_t n;
    do {
      n = ::write(fd, "1", 1);
    } while (n < 0 && errno == EINTR);
    // A write of zero bytes sets no errno, so it is reported as EIO.
    int werr = n == 1 ? 0 : (n < 0 ? errno : EIO);
    if (::close(fd) != 0 && werr == 0 && errno != EINTR) werr = errno;
    if (werr) return Result<Unit>::err(proc::os_error_text(werr));
    return Result<Unit>::ok({});
  }
  // Clearing a flag that is not set succeeds, so the call can be repeated.
  if (has_metadata(flag) && ::unlink(flag.c_str()) != 0)
    return Result<Unit>::err(proc::os_error_text(errno));
  return Result<Unit>::ok({});
}

namespace {

// Splits at slashes and drops empty parts: "/a//b/./c/" gives "/", "a", "b", "c", while "./a"
// keeps its leading dot. A ".." stays as an ordinary part.
std::vector<std::string> components(const std::string& s) {
  std::vector<std::string> out;
  bool absolute = !s.empty() && s[0] == '/';
  if (absolute) out.emplace_back("/");
  std::size_t i = 0;
  bool first = true;
  while (i <= s.size()) {
    auto j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    // A "." that starts a relative path is kept; any other one is not.
    if (part == ".") {
      if (first && !absolute) out.push_back(part);
    } else if (!part.empty()) {
      out.push_back(part);
    }
    first = false;
    i = j + 1;
  }
  return out;
}

}  // namespace

// The comparison is purely textual: links are not resolved and "x/../a" does not equal "a".
bool same_path_components(const fs::path& a, const fs::path& b) {
  return components(a.native()) == components(b.native());
}

// The optional path is only a check on what the caller means to delete; the file unlinked is the
// resolved vault path in either case.
Result<Unit> delete_vault_file(const PathResolver& paths,
                               const std::optional<std::string>& path) {
  auto dir = resolve_data_dir(paths);
  if (!dir) return Result<Unit>::err(dir.error);
  fs::path vault = in_dir(*dir.value, kVaultFileName);
  if (path && !same_path_components(fs::path(*path), vault))
    return Result<Unit>::err("refusing to delete a file other than the vault file " +
                             display_path(vault));
  bool exists = has_metadata(vault);
  std::string line = "[delete_vault_file] Deleting: " + display_path(vault) +
                     " (exists: " + (exists ? "true" : "false") + ")\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // Looked up again after the log line; a vault that is already gone counts as deleted.
  if (!has_metadata(vault)) return Result<Unit>::ok({});
  if (::unlink(vault.c_str()) != 0) return Result<Unit>::err(proc::os_error_text(errno));
  return Result<Unit>::ok({});
}

}  // namespace zelvor::app
