/*
 * Turns one binary body into a `PageMessage`. The body is a four-byte little-endian length, that
 * much JSON text, then the raw bytes of the fields listed under `binary`. One pass over that list
 * checks names and lengths, and a second copies the bytes into the payload.
 */
#include <zelvor/shell/router.hpp>

#include "page_json.hpp"

#include <set>

namespace zelvor::shell {

Result<PageMessage> parse_binary_call(std::span<const std::uint8_t> body) {
  using R = Result<PageMessage>;
  // Keeps `body.size() - 4` below from wrapping around.
  if (body.size() < 4) return R::err("malformed IPC message");
  const std::size_t n = std::size_t(body[0]) | std::size_t(body[1]) << 8 | std::size_t(body[2]) << 16 |
                        std::size_t(body[3]) << 24;
  if (n > body.size() - 4) return R::err("malformed IPC message");
  MessageTree tree(std::string_view(reinterpret_cast<const char*>(body.data() + 4), n));
  if (auto refusal = tree.refusal()) return R::err(*refusal);
  Json& j = tree.root();
  auto payload = j.find("payload");
  auto parts = j.find("binary");
  if (parts == j.end() || !parts->is_array()) return R::err("malformed IPC binary fields");
  if (payload == j.end() || !payload->is_object()) return R::err("malformed IPC payload");

  // The fields and their lengths, checked against the body before any copy.
  std::size_t at = 4 + n;
  std::set<std::string> names;
  for (const auto& part : *parts) {
    if (!part.is_array() || part.size() != 2 || !part[0].is_string() || !part[1].is_number_unsigned())
      return R::err("malformed IPC binary fields");
    const std::string& name = part[0].get_ref<const std::string&>();
    const auto length = part[1].get<std::uint64_t>();
    // A field may neither replace a payload value nor appear twice.
    if (payload->contains(name) || !names.insert(name).second) return R::err("malformed IPC binary fields");
    // Compares with what is left, since `at + length` could overflow: with 10 bytes left, a length
    // of 11 is refused.
    if (length > body.size() - at) return R::err("malformed IPC binary fields");
    at += std::size_t(length);
  }
  // Bytes that no field claims are an error too.
  if (at != body.size()) return R::err("malformed IPC binary fields");

  PageMessage m;
  m.cmd = tree.take_cmd();
  at = 4 + n;
  for (const auto& part : *parts) {
    const auto length = std::size_t(part[1].get<std::uint64_t>());
    (*payload)[part[0].get_ref<const std::string&>()] =
        Json::binary(Json::binary_t::container_type(body.begin() + at, body.begin() + at + length));
    at += length;
  }
  m.payload.value = std::move(*payload);
  return R::ok(std::move(m));
}

}  // namespace zelvor::shell
