// Build step that turns the built front-end into the embedded file table:
// every file compressed as one brotli stream, the page's inline style
// elements given the style nonce placeholder, the hashes of the script files
// (global list) and of each page's inline scripts (page lists).
#pragma once

#include <zelvor/config/embedded.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::tools {

struct PreparedFile {
  std::string key;         // "/" + path below the directory, "/" separators
  std::string content;     // as embedded (pages after the rewrite)
  std::string compressed;  // one brotli stream of `content`
};

struct PreparedTable {
  std::vector<PreparedFile> files;  // in key order
  std::vector<config::PolicyHash> global_hashes;
  std::map<std::string, std::vector<config::PolicyHash>> page_hashes;
};

// "'sha256-<standard base64>'" of the bytes.
std::string sha256_source(std::string_view bytes);
// Brotli at the highest quality.
std::string brotli_compress(std::string_view bytes);

// Gives every inline <style> element a nonce attribute holding
// STYLE_NONCE_PLACEHOLDER (elements that already carry a nonce are left
// as they are).
std::string add_style_nonces(std::string_view html);
// Hashes of the contents of the <script> elements without a src attribute.
std::vector<config::PolicyHash> inline_script_hashes(std::string_view html);

// Reads every regular file below `dist`. Throws std::runtime_error when the
// directory cannot be read or holds no "/index.html".
PreparedTable prepare_table(const std::filesystem::path& dist);

// The same table as the program would carry it, for tests.
config::EmbeddedFileTable to_runtime_table(PreparedTable table);

// Writes the compressed files and the two generated sources (an assembler
// file that includes the compressed files, and the C++ file that defines
// embedded_frontend_table()) into `out_dir`. Files whose content is
// unchanged are not rewritten.
void write_sources(const PreparedTable& table, const std::filesystem::path& out_dir);

}  // namespace zelvor::tools
