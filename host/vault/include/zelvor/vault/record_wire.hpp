// How a record's value travels between the page and the vault plugin.
//
// The page sends a value (`save_store_record`'s `value`) as a JSON array of
// byte numbers 0-255, as one base64 text (standard alphabet, padded,
// canonical) or, on the bridge's binary route, as the bytes themselves (a
// binary value of the payload). A record read (`get_store_record`) answers
// the array unless the page asks with `encoding` "base64" (the base64 text)
// or "bytes" (the bytes themselves where the route carries them, else their
// base64 text). Every form carries the same bytes; what the vault stores
// does not depend on the form.
//
// A large record (the MLS state) as an array costs one JSON value per byte
// on both sides of the bridge; as base64 it is one text; as bytes it is
// copied and nothing more.
#pragma once

#include <zelvor/shell/app.hpp>
#include <zelvor/shell/base64.hpp>
#include <zelvor/vault/secure.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvor::vault {

enum class RecordEncoding { ByteArray, Base64, Bytes };

// The bytes of a canonical base64 text (length a multiple of four, "=" only
// as the last one or two characters, unused bits zero); nothing otherwise.
std::optional<SecureBytes> decode_base64_bytes(std::string_view text);

using shell::append_base64;

// The value under `key` of a command's arguments, in either form. Throws
// VaultError when it is neither an array of bytes nor a base64 text.
SecureBytes record_value_arg(const shell::Json& args, const char* key);

// Overwrites the value under `key` in the request (array numbers or text)
// once it has been copied into wiped memory.
void wipe_record_value_arg(shell::Json& args, const char* key) noexcept;

// The answer form the page asked for with `encoding` (absent or null: the
// array). Throws VaultError for an encoding it does not know.
RecordEncoding record_encoding_arg(const shell::Json& args);

// The JSON text of a record's value in that form (Bytes: the base64 text),
// in a buffer reserved at its final size.
std::string record_answer(std::span<const std::uint8_t> value, RecordEncoding encoding);

}  // namespace zelvor::vault
