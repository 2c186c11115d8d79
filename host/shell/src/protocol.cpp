/*
 * Answers a request for an embedded file. The request path is decoded and matched to a key of the
 * table, the body is fetched and typed by its extension, and an HTML page also gets a content
 * security policy. When the policy may be modified, fresh nonces are written into the page and the
 * same numbers, with the page's hashes, into the policy, so page and policy have to be sent
 * together.
 */
#include <zelvor/shell/protocol.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zelvor::shell {

using config::PolicyHash;

// Throws when the system gives no random bytes, so a caller never gets a predictable nonce in
// their place.
std::uint64_t os_random_nonce() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    // The call may deliver fewer bytes than asked, or be interrupted by a signal, so the loop goes
    // on from `got` until all eight are filled.
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("random source failed: ") + std::strerror(errno));
    }
    got += std::size_t(n);
  }
  return v;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces invalid UTF-8 (overlongs, surrogates, truncated sequences, bytes
// above U+10FFFF) by U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view s) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    int len = 0;
    // Bounds for the second byte only. The narrower ones set below shut out overlongs (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4); later bytes take the full range 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    // No sequence can start with this byte: a stray continuation byte, C0, C1, or F5 and above.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < std::size_t(len) && i + j < s.size(); ++j) {
      unsigned char cc = static_cast<unsigned char>(s[i + j]);
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) break;
    }
    if (j == std::size_t(len)) {
      out.append(s.substr(i, j));
    } else {
      out += kReplacement;
    }
    // Skips just the bytes that fitted, so the one that broke the sequence is read again as a
    // possible start: E2 82 41 gives one U+FFFD and then "A".
    i += j;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Adds the sources to the named directive, which is made when the policy has none. With nothing to
// add the policy stays as it is: a new script-src or style-src would take the place of default-src
// for its kind of resource.
void extend_directive(std::vector<Directive>& dirs, std::string_view name,
                      const std::vector<std::uint64_t>& nonces,
                      const std::vector<std::string>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  Directive* d = nullptr;
  for (auto& x : dirs)
    if (x.name == name) d = &x;
  if (!d) {
    dirs.push_back({std::string(name), {}});
    // Taken after the push_back, which may move the elements.
    d = &dirs.back();
  }
  bool has_self = false;
  for (auto& s : d->sources) has_self |= s == "'self'";
  // A directive made here starts without sources, so the page's own origin has to be named or its
  // files would be blocked.
  if (!has_self) d->sources.push_back("'self'");
  for (auto n : nonces) d->sources.push_back("'nonce-" + std::to_string(n) + "'");
  for (auto& h : hashes) d->sources.push_back(h);
}

// Gives each occurrence a nonce of its own, edits the page in place and returns the nonces in page
// order.
std::vector<std::uint64_t> replace_placeholders(std::string& page, std::string_view placeholder,
                                                const NonceSource& nonce) {
  std::vector<std::uint64_t> made;
  std::size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    std::uint64_t n = nonce();
    made.push_back(n);
    std::string text = std::to_string(n);
    page.replace(pos, placeholder.size(), text);
    // Goes on behind the inserted digits, so the search doesn't read its own output.
    pos += text.size();
  }
  return made;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept as plain text: "%41" gives "A", while "%4" and
    // "%zz" stay.
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        raw += char(h * 16 + l);
        i += 2;
        continue;
      }
    }
    raw += text[i];
  }
  // The UTF-8 check waits for the whole text, since one character may span several escapes, as in
  // "%C3%A9".
  return utf8_lossy(raw);
}

// Tries the exact key, then the key as a page, then as a directory: "/docs/" looks for "/docs",
// "/docs.html" and "/docs/index.html". Anything else gets "/index.html", so an unknown path yields
// the main page and no error.
std::string resolve_key(const config::EmbeddedFileTable& table, std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode_lossy(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::string key = "/" + path;
  if (table.contains(key)) return key;
  if (table.contains(key + ".html")) return key + ".html";
  if (table.contains(key + "/index.html")) return key + "/index.html";
  return "/index.html";
}

std::string content_type_for(std::string_view key) {
  struct Entry {
    std::string_view ext, type;
  };
  // The order of entries doesn't matter, as no extension here is the end of another: "/a.json"
  // doesn't end in ".js". The match is case-sensitive.
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},      {".js", "text/javascript"},   {".css", "text/css"},
      {".svg", "image/svg+xml"},   {".wasm", "application/wasm"}, {".png", "image/png"},
      {".json", "application/json"}, {".ico", "image/x-icon"},    {".woff2", "font/woff2"},
  };
  for (const auto& e : kTypes)
    if (ends_with(key, e.ext)) return std::string(e.type);
  return "application/octet-stream";
}

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // `<=` lets a policy that ends in ';' run one more round on an empty part, which is dropped for
  // want of a name.
  while (start <= policy.size()) {
    std::size_t semi = policy.find(';', start);
    std::string_view part = policy.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    Directive d;
    std::size_t i = 0;
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (i < part.size()) {
      while (i < part.size() && is_blank(part[i])) ++i;
      std::size_t j = i;
      while (j < part.size() && !is_blank(part[j])) ++j;
      if (j > i) {
        if (d.name.empty()) d.name = std::string(part.substr(i, j - i));
        else d.sources.emplace_back(part.substr(i, j - i));
      }
      i = j;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

std::string write_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

std::string complete_policy(std::string_view policy, std::string& page,
                            const std::vector<PolicyHash>& hashes, const NonceSource& nonce) {
  auto dirs = parse_policy(policy);
  std::vector<std::string> script_hashes, style_hashes;
  for (const auto& h : hashes)
    (h.kind == PolicyHash::Kind::Script ? script_hashes : style_hashes).push_back(h.source);
  // The page is edited before the directive is extended, because the nonces exist only once
  // placeholders have been replaced.
  auto script_nonces = replace_placeholders(page, config::SCRIPT_NONCE_PLACEHOLDER, nonce);
  extend_directive(dirs, "script-src", script_nonces, script_hashes);
  auto style_nonces = replace_placeholders(page, config::STYLE_NONCE_PLACEHOLDER, nonce);
  extend_directive(dirs, "style-src", style_nonces, style_hashes);
  return write_policy(dirs);
}

ProtocolResponse serve_embedded(const config::EmbeddedFileTable& table, std::string_view policy,
                                std::string_view request_path, bool allow_policy_modification,
                                const NonceSource& nonce) {
  ProtocolResponse r;
  r.key = resolve_key(table, request_path);
  auto body = table.get(r.key);
  if (!body) {
    // Only a broken table gets here: the page is always in it.
    r.status = 404;
    r.content_type = "text/plain";
    r.body = "not found";
    return r;
  }
  r.body = std::move(*body);
  r.content_type = content_type_for(r.key);
  if (ends_with(r.key, ".html")) {
    // complete_policy changes r.body as well as returning the header text. Otherwise the policy
    // goes out as given and placeholders stay in the page.
    r.content_security_policy =
        allow_policy_modification
            ? complete_policy(policy, r.body, table.policy_hashes(r.key), nonce)
            : std::string(policy);
  }
  return r;
}

}  // namespace zelvor::shell
