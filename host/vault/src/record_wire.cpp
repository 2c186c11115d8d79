/*
 * Turns record values from JSON call arguments into raw bytes, and raw bytes back into JSON text
 * for the answer. A value may arrive as base64 text, a binary node or an array of integers; each
 * form ends as one SecureBytes, and anything else raises a VaultError that names the key. The
 * argument can then be overwritten inside the JSON, which has to happen after the read because it
 * destroys the contents. Answers are written straight as JSON text, with no Json tree in between.
 */
#include <zelvor/vault/record_wire.hpp>

#include <array>

namespace zelvor::vault {
namespace {

using shell::Json;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table, built at compile time: 'A' gives 0, '/' gives 63. Bytes outside the alphabet, '='
// included, give -1, so padding in the middle of a text is refused too.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr auto kValues = make_values();

VaultError bad_value(const char* key) {
  return VaultError(std::string("`") + key + "` must be an array of bytes or a base64 text");
}

}  // namespace

std::optional<SecureBytes> decode_base64_bytes(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // The length is a multiple of 4, so a non-empty text has a second-last character. "QQ==" has pad
  // 2 and decodes to 4 / 4 * 3 - 2 = 1 byte.
  if (!s.empty() && s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  // Sized once (a record may be megabytes) and written in place.
  SecureBytes out(s.size() / 4 * 3 - pad);
  std::uint8_t* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t full = s.empty() ? 0 : (pad ? s.size() - 4 : s.size());
  for (std::size_t i = 0; i < full; i += 4) {
    const int a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]], d = kValues[in[i + 3]];
    // -1 has its sign bit set, so a single bad character makes the whole OR negative.
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t n = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    *o++ = std::uint8_t(n >> 16);
    *o++ = std::uint8_t(n >> 8);
    *o++ = std::uint8_t(n);
  }
  if (pad) {
    const std::size_t i = s.size() - 4;
    const int a = kValues[in[i]], b = kValues[in[i + 1]];
    const int c = pad == 1 ? kValues[in[i + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // The bits after the last byte must be zero: one text per value.
    if (pad == 2 && (b & 0x0F) != 0) return std::nullopt;
    if (pad == 1 && (c & 0x03) != 0) return std::nullopt;
    const std::uint32_t n = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
    *o++ = std::uint8_t(n >> 16);
    if (pad == 1) *o++ = std::uint8_t(n >> 8);
  }
  return out;
}

SecureBytes record_value_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) throw bad_value(key);
  if (it->is_string()) {
    auto bytes = decode_base64_bytes(it->get_ref<const std::string&>());
    if (!bytes) throw bad_value(key);
    return std::move(*bytes);
  }
  if (it->is_binary()) {
    const auto& b = it->get_binary();
    return SecureBytes(b.begin(), b.end());
  }
  if (!it->is_array()) throw bad_value(key);
  SecureBytes out;
  out.reserve(it->size());
  for (const auto& e : *it) {
    if (!e.is_number_integer()) throw bad_value(key);
    const auto b = e.get<std::int64_t>();
    // Checked before narrowing: 256 would otherwise be stored as 0.
    if (b < 0 || b > 255) throw bad_value(key);
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

void wipe_record_value_arg(Json& args, const char* key) noexcept {
  auto it = args.find(key);
  if (it == args.end()) return;
  if (it->is_string()) {
    shell::wipe_string(it->get_ref<std::string&>());
  } else if (it->is_binary()) {
    auto& b = it->get_binary();
    shell::wipe_memory(b.data(), b.size());
  } else if (it->is_array()) {
    for (auto& e : *it)
      if (e.is_number_integer()) e = 0;
  }
}

RecordEncoding record_encoding_arg(const Json& args) {
  auto it = args.find("encoding");
  if (it == args.end() || it->is_null()) return RecordEncoding::ByteArray;
  if (it->is_string() && it->get_ref<const std::string&>() == "base64") return RecordEncoding::Base64;
  if (it->is_string() && it->get_ref<const std::string&>() == "bytes") return RecordEncoding::Bytes;
  throw VaultError("`encoding` must be \"base64\", \"bytes\" or absent");
}

std::string record_answer(std::span<const std::uint8_t> value, RecordEncoding encoding) {
  std::string out;
  // Base64 and Bytes get the same answer, a quoted base64 text; its alphabet needs no JSON
  // escapes.
  if (encoding != RecordEncoding::ByteArray) {
    out.reserve(2 + (value.size() + 2) / 3 * 4);
    out.push_back('"');
    append_base64(value, out);
    out.push_back('"');
    return out;
  }
  // `[b0,b1,...]`
  out.reserve(2 + value.size() * 4);
  out.push_back('[');
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i) out.push_back(',');
    const unsigned b = value[i];
    if (b >= 100) out.push_back(static_cast<char>('0' + b / 100));
    // Testing b, not the digit, keeps inner zeros: 205 gives 2, then 20 % 10 = 0, then 5.
    if (b >= 10) out.push_back(static_cast<char>('0' + (b / 10) % 10));
    out.push_back(static_cast<char>('0' + b % 10));
  }
  out.push_back(']');
  return out;
}

}  // namespace zelvor::vault
