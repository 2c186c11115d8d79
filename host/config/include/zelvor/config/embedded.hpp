// The front-end as the program carries it: every built file compressed as
// one brotli stream, keyed by its path below the front-end's build directory
// ("/index.html", "/assets/..."), with the policy hashes that the serving
// layer adds to the content security policy of an HTML answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::config {

// Placeholders the embedding step writes into the page; the serving layer
// replaces each occurrence by a fresh nonce of one answer.
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__ZELVOR_SCRIPT_NONCE__";
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__ZELVOR_STYLE_NONCE__";

// A source expression for the policy: "'sha256-<base64>'".
struct PolicyHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string source;
  bool operator==(const PolicyHash&) const = default;
};

// One compressed file: a view of bytes owned by the table (or by the
// program image for the table compiled into the host).
struct EmbeddedFile {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::string_view compressed() const {
    return {reinterpret_cast<const char*>(data), size};
  }
};

// Decompresses one whole brotli stream; nullopt when it is not one.
std::optional<std::string> brotli_decompress(std::string_view compressed);

class EmbeddedFileTable {
 public:
  using Files = std::map<std::string, EmbeddedFile, std::less<>>;
  using PageHashes = std::map<std::string, std::vector<PolicyHash>, std::less<>>;

  EmbeddedFileTable() = default;
  // `storage` keeps alive whatever the file views point into.
  EmbeddedFileTable(Files files, std::vector<PolicyHash> global_hashes, PageHashes page_hashes,
                    std::shared_ptr<const void> storage = {});

  bool contains(std::string_view key) const { return files_.find(key) != files_.end(); }
  // The decompressed bytes of a file, or nullopt for a key not in the table
  // (or a stream that does not decompress).
  std::optional<std::string> get(std::string_view key) const;
  // The global hash list followed by the page list of `key` (none counts as
  // an empty one).
  std::vector<PolicyHash> policy_hashes(std::string_view key) const;

  const Files& files() const { return files_; }
  const std::vector<PolicyHash>& global_hashes() const { return global_; }
  const PageHashes& page_hashes() const { return pages_; }

 private:
  Files files_;
  std::vector<PolicyHash> global_;
  PageHashes pages_;
  std::shared_ptr<const void> storage_;
};

// The table of the built front-end, compiled into the program (generated at
// build time from the front-end's build directory).
EmbeddedFileTable embedded_frontend_table();

}  // namespace zelvor::config
