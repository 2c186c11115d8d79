// Damage of the database files that the engine itself would pass over in
// silence, and the copies of damaged files kept beside the database.
//
// The engine reads its write-ahead log up to the first frame whose checksum
// fails and takes that for the end of the log: whatever was committed after
// a damaged byte, and everything in a log cut short or removed, is gone
// without a word. Two things tell such a loss before the engine opens the
// files. The log index (`-shm`) of a program that ended without closing the
// database still says how many frames the log held; fewer readable frames
// than that, of which some were not yet copied into the main file, is a
// loss. And a frame of the log's own generation that closes a transaction,
// found after the frame where reading stopped, is a loss whatever the index
// says: frames are written in order and the log is flushed at every commit.
#include "damage.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>
#include <vector>

namespace zelvor::store {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kWalMagic = 0x377f0682;  // low bit: checksum words big-endian
constexpr std::size_t kWalHeader = 32;
constexpr std::size_t kFrameHeader = 24;
constexpr std::size_t kIndexHeader = 48;     // two copies at the start of the index file
constexpr std::size_t kBackfillOffset = 96;  // checkpoint info after both copies
constexpr std::uint32_t kIndexVersion = 3007000;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t ne32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The log's running checksum over `n` bytes (a multiple of 8), words read in
// the byte order the log names.
void checksum(bool big_endian, const std::uint8_t* p, std::size_t n, std::uint32_t s[2]) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint32_t x0, x1;
    if (big_endian) {
      x0 = be32(p + i);
      x1 = be32(p + i + 4);
    } else {
      x0 = ne32(p + i);
      x1 = ne32(p + i + 4);
    }
    s[0] += x0 + s[1];
    s[1] += x1 + s[0];
  }
}

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& p, std::error_code& ec) {
  ec.clear();
  if (!fs::exists(p, ec)) return std::nullopt;
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    ec = std::make_error_code(std::errc::permission_denied);
    return std::nullopt;
  }
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// What the index of a database left open says about its log.
struct IndexView {
  std::uint32_t frames = 0;    // frames of the log that were committed
  std::uint32_t backfill = 0;  // of those, copied into the main file
  std::uint8_t salt[8]{};
};

std::optional<IndexView> read_index(const std::vector<std::uint8_t>& shm) {
  if (shm.size() < kBackfillOffset + 4) return std::nullopt;
  const std::uint8_t* h = shm.data();
  if (std::memcmp(h, h + kIndexHeader, kIndexHeader) != 0) return std::nullopt;  // caught mid-update
  if (ne32(h) != kIndexVersion || h[12] == 0) return std::nullopt;
  std::uint32_t s[2] = {0, 0};
  checksum(false, h, 40, s);  // the index is in the machine's own order
  if (s[0] != ne32(h + 40) || s[1] != ne32(h + 44)) return std::nullopt;
  IndexView v;
  v.frames = ne32(h + 16);
  std::memcpy(v.salt, h + 32, 8);
  v.backfill = ne32(h + kBackfillOffset);
  return v;
}

// What reading the log in the engine's way finds.
struct LogView {
  bool header_ok = false;
  std::uint8_t salt[8]{};
  std::uint32_t readable = 0;       // frames read before the first bad one
  bool commit_after_break = false;  // a closing frame of this generation lies past it
  std::uint32_t whole = 0;          // whole frames in the file
};

LogView read_log(const std::vector<std::uint8_t>& wal) {
  LogView v;
  if (wal.size() < kWalHeader) return v;
  const std::uint8_t* h = wal.data();
  const std::uint32_t magic = be32(h);
  if ((magic & 0xFFFFFFFEu) != kWalMagic) return v;
  const bool big = (magic & 1) != 0;
  const std::uint32_t page = be32(h + 8);
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return v;
  std::uint32_t s[2] = {0, 0};
  checksum(big, h, 24, s);
  if (s[0] != be32(h + 24) || s[1] != be32(h + 28)) return v;
  v.header_ok = true;
  std::memcpy(v.salt, h + 16, 8);
  const std::size_t frame = kFrameHeader + page;
  const std::size_t count = (wal.size() - kWalHeader) / frame;
  v.whole = static_cast<std::uint32_t>(count);
  bool broken = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* f = h + kWalHeader + i * frame;
    const bool ours = std::memcmp(f + 8, v.salt, 8) == 0;
    if (broken) {
      if (ours && be32(f + 4) != 0) v.commit_after_break = true;
      continue;
    }
    bool ok = ours && be32(f) != 0;
    if (ok) {
      std::uint32_t t[2] = {s[0], s[1]};
      checksum(big, f, 8, t);
      checksum(big, f + kFrameHeader, page, t);
      ok = t[0] == be32(f + 16) && t[1] == be32(f + 20);
      if (ok) {
        s[0] = t[0];
        s[1] = t[1];
      }
    }
    if (ok) {
      ++v.readable;
    } else {
      broken = true;
    }
  }
  return v;
}

}  // namespace

std::string stamp_now() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::optional<std::string> find_log_damage(const fs::path& db_path) {
  std::error_code ec;
  const auto wal = read_file(db_path.string() + "-wal", ec);
  if (ec) return "its log cannot be read: " + ec.message();
  const auto shm = read_file(db_path.string() + "-shm", ec);
  const std::optional<IndexView> index = shm && !ec ? read_index(*shm) : std::nullopt;
  const LogView log = wal ? read_log(*wal) : LogView{};

  if (log.commit_after_break) return "its log is damaged: stored changes follow a damaged part of it";
  if (!index || index->frames == 0 || index->frames <= index->backfill) return std::nullopt;
  // The index names frames that are not yet in the main file.
  if (!wal) return "its log is missing: the changes it held are not in the database file";
  if (!log.header_ok || std::memcmp(log.salt, index->salt, 8) != 0)
    return "its log is damaged: its start cannot be read";
  if (log.readable < index->frames) {
    if (log.whole < index->frames)
      return "its log is cut short: the last changes it held are missing";
    return "its log is damaged: part of what it held cannot be read";
  }
  return std::nullopt;
}

std::variant<fs::path, std::string> keep_damaged_copy(const fs::path& db_path) {
  const fs::path dir = db_path.parent_path();
  const std::string base = "zelvor.damaged-" + stamp_now();
  std::error_code ec;
  fs::path target = dir / (base + ".db");
  for (int n = 1; fs::exists(target, ec) || fs::exists(target.string() + "-wal", ec); ++n)
    target = dir / (base + "-" + std::to_string(n) + ".db");
  std::vector<fs::path> made;
  auto undo = [&] {
    std::error_code ignored;
    for (const auto& p : made) fs::remove(p, ignored);
  };
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path from = db_path.string() + suffix;
    if (!fs::exists(from, ec)) continue;
    const fs::path to = target.string() + suffix;
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) {
      made.push_back(to);
      undo();
      return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
    made.push_back(to);
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
  return target;
}

}  // namespace zelvor::store
