#include <zelvor/tools/embed.hpp>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace zelvor::tools {

namespace fs = std::filesystem;
using config::PolicyHash;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_if_changed(const fs::path& p, std::string_view content) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (ss.str() == content) return;
  }
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Position of the next start tag `<name` (followed by a blank, "/" or ">")
// at or after `from`, or npos.
std::size_t find_tag(std::string_view html, std::string_view lname, std::size_t from) {
  std::string lhtml = lower(html);
  std::string needle = "<" + std::string(lname);
  for (std::size_t pos = lhtml.find(needle, from); pos != std::string::npos;
       pos = lhtml.find(needle, pos + 1)) {
    std::size_t after = pos + needle.size();
    if (after >= lhtml.size()) return std::string::npos;
    char c = lhtml[after];
    if (c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c))) return pos;
  }
  return std::string::npos;
}

// End of a start tag (the position of its ">"), honouring quoted values.
std::size_t tag_end(std::string_view html, std::size_t start) {
  char quote = 0;
  for (std::size_t i = start; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

bool has_attribute(std::string_view tag, std::string_view lname) {
  std::string l = lower(tag);
  char quote = 0;
  for (std::size_t i = 0; i < l.size(); ++i) {
    char c = l[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c)) && l.compare(i + 1, lname.size(), lname) == 0) {
      std::size_t after = i + 1 + lname.size();
      if (after >= l.size() || l[after] == '=' || l[after] == '>' || l[after] == '/' ||
          std::isspace(static_cast<unsigned char>(l[after])))
        return true;
    }
  }
  return false;
}

std::string c_string(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      out += "\"\"";  // ends the escape, so a following hex digit is literal
    }
  }
  return out + "\"";
}

std::string hash_list(const std::vector<PolicyHash>& hashes) {
  std::string out = "{";
  for (const auto& h : hashes) {
    out += "{zelvor::config::PolicyHash::Kind::";
    out += h.kind == PolicyHash::Kind::Script ? "Script" : "Style";
    out += ", " + c_string(h.source) + "}, ";
  }
  return out + "}";
}

}  // namespace

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, int(len));
  b64.resize(std::size_t(n));
  return "'sha256-" + b64 + "'";
}

std::string brotli_compress(std::string_view bytes) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(bytes.size());
  if (cap == 0) cap = bytes.size() + 1024;
  std::string out(cap, '\0');
  std::size_t size = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string add_style_nonces(std::string_view html) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t pos = find_tag(html, "style", 0); pos != std::string::npos;
       pos = find_tag(html, "style", pos + 1)) {
    std::size_t end = tag_end(html, pos);
    if (end == std::string_view::npos) break;
    if (has_attribute(html.substr(pos, end - pos + 1), "nonce")) continue;
    std::size_t insert = pos + 6;  // after "<style"
    out.append(html.substr(copied, insert - copied));
    out += " nonce=\"";
    out += config::STYLE_NONCE_PLACEHOLDER;
    out += "\"";
    copied = insert;
  }
  out.append(html.substr(copied));
  return out;
}

std::vector<PolicyHash> inline_script_hashes(std::string_view html) {
  std::vector<PolicyHash> out;
  std::string lhtml = lower(html);
  for (std::size_t pos = find_tag(html, "script", 0); pos != std::string::npos;
       pos = find_tag(html, "script", pos + 1)) {
    std::size_t end = tag_end(html, pos);
    if (end == std::string_view::npos) break;
    if (has_attribute(html.substr(pos, end - pos + 1), "src")) continue;
    std::size_t close = lhtml.find("</script", end + 1);
    if (close == std::string::npos) break;
    out.push_back({PolicyHash::Kind::Script, sha256_source(html.substr(end + 1, close - end - 1))});
  }
  return out;
}

PreparedTable prepare_table(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) throw std::runtime_error("not a directory: " + dist.string());
  PreparedTable table;
  for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), dist).generic_string();
    PreparedFile f{"/" + rel, read_file(it->path()), {}};
    table.files.push_back(std::move(f));
  }
  std::sort(table.files.begin(), table.files.end(),
            [](const PreparedFile& a, const PreparedFile& b) { return a.key < b.key; });
  bool has_page = false;
  for (auto& f : table.files) {
    auto ends_with = [&](std::string_view ext) {
      return f.key.size() >= ext.size() && f.key.compare(f.key.size() - ext.size(), ext.size(), ext) == 0;
    };
    if (ends_with(".html")) {
      f.content = add_style_nonces(f.content);
      table.page_hashes[f.key] = inline_script_hashes(f.content);
      if (f.key == "/index.html") has_page = true;
    } else if (ends_with(".js")) {
      table.global_hashes.push_back({PolicyHash::Kind::Script, sha256_source(f.content)});
    }
    f.compressed = brotli_compress(f.content);
  }
  if (!has_page) throw std::runtime_error("no index.html in " + dist.string());
  return table;
}

config::EmbeddedFileTable to_runtime_table(PreparedTable table) {
  auto storage = std::make_shared<std::vector<std::string>>();
  storage->reserve(table.files.size());
  config::EmbeddedFileTable::Files files;
  for (auto& f : table.files) {
    storage->push_back(std::move(f.compressed));
    const std::string& s = storage->back();
    files[f.key] = {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  config::EmbeddedFileTable::PageHashes pages(table.page_hashes.begin(), table.page_hashes.end());
  return config::EmbeddedFileTable(std::move(files), std::move(table.global_hashes),
                                   std::move(pages), storage);
}

void write_sources(const PreparedTable& table, const fs::path& out_dir) {
  fs::create_directories(out_dir / "blobs");
  std::string asm_src =
      "/* Generated from the built front-end; do not edit. */\n"
      "  .section .rodata.zelvor_embedded,\"a\"\n";
  std::string cpp =
      "// Generated from the built front-end; do not edit.\n"
      "#include <zelvor/config/embedded.hpp>\n\n"
      "extern \"C\" {\n";
  for (std::size_t i = 0; i < table.files.size(); ++i) {
    fs::path blob = fs::absolute(out_dir / "blobs" / (std::to_string(i) + ".br"));
    write_if_changed(blob, table.files[i].compressed);
    std::string sym = "zelvor_embedded_" + std::to_string(i);
    // The digest makes this file change whenever a compressed file does, so
    // the assembler runs again.
    asm_src += "/* " + sha256_source(table.files[i].compressed) + " */\n";
    asm_src += "  .balign 16\n  .global " + sym + "\n  .global " + sym + "_end\n" + sym +
               ":\n  .incbin " + c_string(blob.string()) + "\n" + sym + "_end:\n";
    cpp += "extern const std::uint8_t " + sym + "[];\nextern const std::uint8_t " + sym + "_end[];\n";
  }
  asm_src += "  .section .note.GNU-stack,\"\",@progbits\n";
  cpp += "}\n\nnamespace zelvor::config {\n\nEmbeddedFileTable embedded_frontend_table() {\n"
         "  EmbeddedFileTable::Files files;\n";
  for (std::size_t i = 0; i < table.files.size(); ++i) {
    std::string sym = "zelvor_embedded_" + std::to_string(i);
    cpp += "  files.emplace(" + c_string(table.files[i].key) + ", EmbeddedFile{" + sym +
           ", static_cast<std::size_t>(" + sym + "_end - " + sym + ")});\n";
  }
  cpp += "  EmbeddedFileTable::PageHashes pages;\n";
  for (const auto& [key, hashes] : table.page_hashes)
    cpp += "  pages.emplace(" + c_string(key) + ", std::vector<PolicyHash>" + hash_list(hashes) + ");\n";
  cpp += "  return EmbeddedFileTable(std::move(files), std::vector<PolicyHash>" +
         hash_list(table.global_hashes) + ", std::move(pages));\n}\n\n}  // namespace zelvor::config\n";
  write_if_changed(out_dir / "embedded_blobs.S", asm_src);
  write_if_changed(out_dir / "embedded_table.cpp", cpp);
}

}  // namespace zelvor::tools
