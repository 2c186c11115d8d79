// libFuzzer target for the body of a call on the bridge's binary route
// (parse_binary_call) and the record values it carries to the vault
// (record_wire.cpp). The first input byte picks which reader runs; the rest is its
// input:
//   even: a binary-route body. A body read is written again the way the
//         bridge writes one and must read back as the same message; every
//         record value in its payload, in any form, gives the same bytes
//         after the vault's answer forms carried it (decode(encode(x)) = x).
//   odd:  a record value's base64 text: decoded only when canonical (the
//         text written again from its bytes is the text itself), and any
//         bytes written as base64 decode to themselves.
#include <zelvor/shell/router.hpp>
#include <zelvor/vault/record_wire.hpp>

#include "json_checks.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using namespace zelvor;
using fuzz::check;
using shell::Json;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes of `v` carried by each answer form and read back as an argument.
void check_answers(std::span<const std::uint8_t> value) {
  for (auto encoding : {vault::RecordEncoding::ByteArray, vault::RecordEncoding::Base64, vault::RecordEncoding::Bytes}) {
    const std::string answer = vault::record_answer(value, encoding);
    auto read = shell::read_page_json(answer);
    check(read.has_value(), "a record answer is no JSON");
    Json args = {{"value", std::move(*read)}};
    const vault::SecureBytes back = vault::record_value_arg(args, "value");
    check(back.size() == value.size() && std::equal(back.begin(), back.end(), value.begin()),
          "a record value reads back different from its answer");
  }
}

// The body the bridge writes for `m`: its binary values as fields after the JSON.
Bytes write_body(const shell::PageMessage& m) {
  Json payload = Json::object();
  Json binary = Json::array();
  Bytes tail;
  for (const auto& [key, v] : m.payload.json().items()) {
    if (!v.is_binary()) {
      payload[key] = v;
      continue;
    }
    binary.push_back(Json::array({key, v.get_binary().size()}));
    tail.insert(tail.end(), v.get_binary().begin(), v.get_binary().end());
  }
  const std::string text = Json{{"cmd", m.cmd}, {"binary", binary}, {"payload", payload}}.dump();
  Bytes body;
  for (int i = 0; i < 4; ++i) body.push_back(std::uint8_t(text.size() >> (8 * i)));
  body.insert(body.end(), text.begin(), text.end());
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

void check_body(std::span<const std::uint8_t> body) {
  auto m = shell::parse_binary_call(body);
  if (!m) return;
  const Json& payload = m.value->payload.json();
  check(payload.is_object(), "a binary call without a payload object was read");
  check(fuzz::valid_utf8(m.value->cmd), "a command name is not UTF-8");

  auto again = shell::parse_binary_call(write_body(*m.value));
  check(again.value.has_value(), "a binary call written again is refused");
  check(again.value->cmd == m.value->cmd, "a binary call's command changed");
  const Json& payload2 = again.value->payload.json();
  check(payload2.size() == payload.size(), "a binary call's payload changed size");
  for (const auto& [key, v] : payload.items())
    check(payload2.contains(key) && payload2[key] == v, "a binary call's payload changed");

  for (const auto& [key, v] : payload.items()) {
    try {
      const vault::SecureBytes value = vault::record_value_arg(payload, key.c_str());
      if (v.is_binary())
        check(Bytes(value.begin(), value.end()) == static_cast<const Bytes&>(v.get_binary()), "a binary value reads different");
      check_answers(value);
    } catch (const vault::VaultError&) {
      check(!v.is_binary(), "a binary value was refused");
    }
  }
  try {
    vault::record_encoding_arg(payload);
  } catch (const vault::VaultError&) {
  }
  Json copy = payload;
  for (const auto& [key, v] : payload.items()) vault::wipe_record_value_arg(copy, key.c_str());
}

void check_base64(std::string_view text, std::span<const std::uint8_t> raw) {
  if (auto bytes = vault::decode_base64_bytes(text)) {
    std::string written;
    shell::append_base64(*bytes, written);
    check(written == text, "a base64 text that is not canonical was read");
    check_answers(*bytes);
  }
  std::string written;
  shell::append_base64(raw, written);
  auto back = vault::decode_base64_bytes(written);
  check(back && back->size() == raw.size() && std::equal(back->begin(), back->end(), raw.begin()),
        "written base64 does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if (data[0] % 2 == 0) check_body(in);
  else check_base64(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), in);
  return 0;
}
