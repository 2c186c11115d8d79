// The shell's custom protocol: answers every request of the application
// origin from the embedded file table. HTML answers carry the page's content
// security policy, completed for that answer with fresh nonces and the
// table's hashes, as a "Content-Security-Policy" header.
#pragma once

#include <zelvor/config/embedded.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvor::shell {

struct ProtocolResponse {
  int status = 200;
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML answers only
  std::string key;                                      // the table key answered
};

// Source of nonces: 8 bytes of the operating system's cryptographic random
// source read as an unsigned 64-bit number.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t os_random_nonce();

// Decodes %XX escapes; every invalid UTF-8 sequence of the result becomes
// U+FFFD. A "%" not followed by two hex digits stays as it is.
std::string percent_decode_lossy(std::string_view text);

// The table key a request path resolves to: one trailing "/" removed,
// percent-decoded, the leading "/" dropped ("" becomes "index.html"); then
// "/<path>", "/<path>.html", "/<path>/index.html", and finally
// "/index.html".
std::string resolve_key(const config::EmbeddedFileTable& table, std::string_view request_path);

// Content type by the key's extension.
std::string content_type_for(std::string_view key);

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};
std::vector<Directive> parse_policy(std::string_view policy);
std::string write_policy(const std::vector<Directive>& directives);

// Completes `policy` for one HTML answer: replaces each placeholder in
// `page` by its own nonce and adds the nonces and hashes to script-src and
// style-src. Returns the policy text; `page` is changed in place.
std::string complete_policy(std::string_view policy, std::string& page,
                            const std::vector<config::PolicyHash>& hashes,
                            const NonceSource& nonce);

// Answers one request path. `allow_policy_modification` off sends the
// configured policy unchanged and leaves the page as stored.
ProtocolResponse serve_embedded(const config::EmbeddedFileTable& table, std::string_view policy,
                                std::string_view request_path,
                                bool allow_policy_modification = true,
                                const NonceSource& nonce = os_random_nonce);

}  // namespace zelvor::shell
