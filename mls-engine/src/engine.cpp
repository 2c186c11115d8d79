/*
 * Carries out the operations of an MLS group messaging engine on one in-memory state, taking and
 * returning text (base64, JSON or hex) and leaving the protocol work to the group and crypto
 * functions. An operation typically decodes its arguments, calls a protocol function inside step,
 * which prefixes a failure with its context, and lets run turn that failure into an MlsResult.
 * Fault and std::bad_alloc are not turned into answers and leave the operation as exceptions. A
 * credential, from init_mls or a loaded snapshot, has to exist before key packages or groups are
 * created or the state is saved. Groups are kept in a map by id, which the operations share, and
 * changes stay in memory until the caller stores what save_state returns.
 */
#include "engine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <optional>

#include "crypto.h"
#include "snapshot.h"

#if defined(__EMSCRIPTEN__)
#include <emscripten.h>
// UTF8ToString reads at most n bytes and also stops at a zero byte, so a line holding one is cut
// there. Passing the length means the text needs no terminator of its own.
EM_JS(void, zmls_js_log, (const char* p, size_t n), { console.log(UTF8ToString(p, n)); });
EM_JS(void, zmls_js_error, (const char* p, size_t n), { console.error(UTF8ToString(p, n)); });
#endif

namespace zmls {

namespace {
const char* kTag = "[MLS]";
const char* kDebugTag = "[MLS DEBUG]";

void log_line(const std::string& s) { console().log(s); }
void log_error(const std::string& s) { console().error(s); }

std::string ctx_err(const std::string& context, const std::string& detail) { return context + ": " + detail; }

// Runs `body`; a failure is thrown again with the context's error text.
template <class T, class F>
T step(const std::string& context, F body) {
  // Handlers are tried in order, so Fault (a std::logic_error) and std::bad_alloc must stand
  // before std::exception or they would be flattened to "LibraryError". An MlsError is replaced by
  // a new one with the longer text, for example "Invalid base64: InvalidLength"; a derived type
  // such as CodecError is lost on the way.
  try {
    return body();
  } catch (const Fault&) {
    throw;
  } catch (const MlsError& e) {
    throw MlsError(ctx_err(context, e.detail()));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    throw MlsError(ctx_err(context, "LibraryError"));
  }
}

// Runs `body`; any failure becomes the context's error text.
template <class F>
MlsResult guarded(const std::string& context, F body) {
  // After step only MlsError, Fault or std::bad_alloc can come out for a standard exception, so
  // one handler is enough. The last two still pass to the caller.
  try {
    return step<MlsResult>(context, body);
  } catch (const MlsError& e) {
    return MlsResult::err(e.detail());
  }
}

// Error texts built by `step` already carry their context.
struct Answer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Unlike guarded, this adds no context and converts only MlsError. Other standard exceptions pass
// through, so work in the body that may throw them belongs inside a step.
template <class F>
MlsResult run(F body) {
  try {
    return body();
  } catch (const Fault&) {
    throw;
  } catch (const MlsError& e) {
    return MlsResult::err(e.detail());
  }
}

std::string json_error(const std::string& text, const nlohmann::json::parse_error& e, const std::string& msg) {
  size_t line = 1, col = 0;
  // Zero is handled apart because subtracting one from it would wrap around. The clamp covers an
  // error at the end of the input, where the offset lies past the last character.
  size_t upto = std::min<size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
  for (size_t i = 0; i < upto; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  if (upto < text.size() || e.byte > 0) ++col;
  return "Error(" + nlohmann::json(msg).dump() + ", line: " + std::to_string(line) +
         ", column: " + std::to_string(col) + ")";
}

Bytes utf8(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Built on the first call and shared by create_group and process_welcome, so created and joined
// groups start from the same settings.
const MlsGroupConfig& config() {
  static const MlsGroupConfig c = fixed_group_config();
  return c;
}
}  // namespace

MlsGroupConfig fixed_group_config() {
  MlsGroupConfig c;
  c.outgoing = OutgoingWireFormat::AlwaysCiphertext;
  c.incoming = IncomingWireFormat::AlwaysCiphertext;
  c.padding_size = 0;
  c.max_past_epochs = 0;
  c.number_of_resumption_secrets = 0;
  c.use_ratchet_tree_extension = true;
  // Both values are uint32_t, so exchanging them would still compile: the tolerance for late
  // messages comes first, the forward distance second.
  c.sender_ratchet_configuration = {kOutOfOrderTolerance, kMaximumForwardDistance};
  return c;
}

Console& console() {
#if defined(__EMSCRIPTEN__)
  // Passes data and length rather than a C string, in line with the two JavaScript helpers. The
  // object is one for the whole process, unlike the engine, and is returned by reference so that
  // its functions can be replaced.
  static Console c{[](const std::string& s) { zmls_js_log(s.data(), s.size()); },
                   [](const std::string& s) { zmls_js_error(s.data(), s.size()); }};
#else
  static Console c{[](const std::string& s) { std::cout << s << std::endl; },
                   [](const std::string& s) { std::cerr << s << std::endl; }};
#endif
  return c;
}

Engine& engine() {
  // Each thread gets its own engine on first use. A group created on one thread is unknown on
  // another, and the state goes when its thread ends unless it was saved.
  static thread_local Engine e;
  return e;
}

// ----- base64 (standard alphabet, canonical "=" padding) -----
namespace {
const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Gives the symbol's index in kB64, or -1 for a byte outside the alphabet, "=" included. The two
// must stay in step or encoding and decoding no longer match.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
// Builds the detail text with the byte as a decimal number: a "-" at index 3 gives "InvalidByte(3,
// 45)".
std::string byte_err(const char* kind, size_t pos, unsigned char c) {
  return std::string(kind) + "(" + std::to_string(pos) + ", " + std::to_string(unsigned(c)) + ")";
}
}  // namespace

// The string is filled with "=" at its final length, so the tail cases write only their symbols
// and the padding is already there. One byte 77 gives v >> 18 = 19, "T", and then 16, "Q", hence
// "TQ==". Empty input gives an empty string.
std::string base64_encode(const Bytes& b) {
  // Sized once and written through a pointer.
  std::string out((b.size() + 2) / 3 * 4, '=');
  char* w = out.data();
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, since the unsigned subtraction would wrap
  // for inputs shorter than two bytes.
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    w[0] = kB64[v >> 18];
    w[1] = kB64[(v >> 12) & 63];
    w[2] = kB64[(v >> 6) & 63];
    w[3] = kB64[v & 63];
    w += 4;
  }
  if (i + 1 == b.size()) {
    uint32_t v = uint32_t(b[i]) << 16;
    w[0] = kB64[v >> 18];
    w[1] = kB64[(v >> 12) & 63];
  } else if (i + 2 == b.size()) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    w[0] = kB64[v >> 18];
    w[1] = kB64[(v >> 12) & 63];
    w[2] = kB64[(v >> 6) & 63];
  }
  return out;
}

Bytes base64_decode(const std::string& s) {
  // Symbols before any padding.
  size_t n = s.size();
  size_t data_len = n;
  while (data_len > 0 && s[data_len - 1] == '=') --data_len;
  // The whole text is checked before anything is decoded, so the later loop can use b64_value
  // without looking for -1. It also decides which error wins: a bad byte is reported before a
  // wrong length or padding, and an "=" in the middle counts as a bad byte.
  for (size_t i = 0; i < data_len; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (b64_value(c) < 0) fail(byte_err("InvalidByte", i, c));
  }
  // Four symbols carry three bytes. A remainder of 2 carries one byte and needs two "=", a
  // remainder of 3 carries two bytes and needs one; a remainder of 1 holds only six bits, too few
  // for a byte.
  size_t rem = data_len % 4;
  if (rem == 1) fail("InvalidLength");
  size_t pad = n - data_len;
  size_t want_pad = rem == 0 ? 0 : 4 - rem;
  if (pad != want_pad) {
    // Surplus padding after complete groups has two answers: "AAAA===" gives InvalidByte(4, 61),
    // while "AAAA=" and "AAAA====" give InvalidPadding.
    if (pad > 2 && want_pad == 0 && data_len % 4 == 0 && pad % 4 != 0) fail(byte_err("InvalidByte", data_len, '='));
    fail("InvalidPadding");
  }
  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    // acc holds the bits not yet written and never exceeds 12 of them, because whole bytes are
    // taken out at once. For "TQ==", 19 and 16 make 1232 in 12 bits; the top eight give 77 and the
    // low four, all zero, remain.
    acc = (acc << 6) | uint32_t(b64_value(static_cast<unsigned char>(s[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, so that a byte sequence has just one accepted spelling. "TR=="
  // would also yield 77 but leaves a 1 behind, and fails with InvalidLastSymbol(1, 82).
  if (bits > 0 && acc != 0) {
    size_t last = data_len - 1;
    fail(byte_err("InvalidLastSymbol", last, static_cast<unsigned char>(s[last])));
  }
  return out;
}

// Reads one sequence at a time and reports the index of its lead byte, even when a later byte is
// the bad one. ASCII takes the short path, and an empty input is well formed.
long utf8_error_position(const Bytes& b) {
  size_t i = 0, n = b.size();
  while (i < n) {
    uint8_t c = b[i];
    size_t len;
    // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to
    // 0, which is below 0x80.
    uint32_t min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, min = 0x10000;
    } else {
      return long(i);
    }
    if (i + len > n) return long(i);
    // Strips the length marker from the lead byte: the mask is 0x1f for two bytes, 0x0f for three
    // and 0x07 for four.
    uint32_t cp = c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xc0) != 0x80) return long(i);
      cp = (cp << 6) | (b[i + k] & 0x3f);
    }
    // Besides overlong forms, this refuses values above U+10FFFF and the UTF-16 surrogates D800 to
    // DFFF, which UTF-8 does not allow.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return long(i);
    i += len;
  }
  return -1;
}

// ----- operations -----
MlsResult Engine::init_mls(const Bytes& identity) {
  // Only the length of the identity is logged, not its bytes.
  log_line(std::string(kTag) + " init_mls called with " + std::to_string(identity.size()) + " identity bytes");
  log_line(std::string(kTag) + " holding MLS state");
  log_line(std::string(kTag) + " signature scheme: ED25519");
  // The result is kept rather than returned at once so that both outcomes reach the log below. If
  // either step fails, nothing has been stored yet.
  MlsResult r = run([&] {
    log_line(std::string(kTag) + " creating credential bundle");
    CredentialBundle cb =
        step<CredentialBundle>("Failed to create credential bundle", [&] { return make_credential_bundle(identity); });
    log_line(std::string(kTag) + " serializing credential key");
    Bytes key = step<Bytes>("Failed to serialize credential key", [&] { return credential_store_key(cb); });
    log_line(std::string(kTag) + " storing credential bundle");
    // The key store gets a copy before the original is moved into the state; the other order would
    // store an emptied bundle. Calling init_mls again replaces the current credential but leaves
    // existing groups and key packages in place.
    state_.crypto_provider.key_store.credentials[key] = cb;
    state_.credential_bundle = std::move(cb);
    return MlsResult::ok("MLS initialized successfully");
  });
  if (r.success) {
    log_line(std::string(kTag) + " init_mls returning success");
  } else {
    log_line(std::string(kTag) + " init_mls returning error: " + *r.error);
    log_error(std::string(kTag) + " init_mls error: " + *r.error);
  }
  return r;
}

bool Engine::is_initialized() const { return state_.credential_bundle.has_value(); }

// Returns the public key package in base64 and keeps the bundle under the reference of exactly
// those encoded bytes. process_welcome later matches a Welcome's new_member against that
// reference, so the hashed and the returned bytes must be the same.
MlsResult Engine::generate_key_package() {
  if (!state_.credential_bundle) return MlsResult::err("MLS not initialized");
  return run([&] {
    KeyPackageBundle b = step<KeyPackageBundle>("Failed to create key package bundle",
                                                [&] { return make_key_package_bundle(*state_.credential_bundle); });
    Bytes encoded = step<Bytes>("Failed to serialize key package", [&] { return b.key_package.encode(); });
    Bytes ref = step<Bytes>("Failed to hash key package", [&] { return make_reference(encoded); });
    // Stored twice on purpose: joins look in the key store, while state_.key_packages is the list
    // whose size save_state reports and from which process_welcome strikes a used entry.
    state_.crypto_provider.key_store.key_packages[ref] = b;
    state_.key_packages[ref] = b;
    return MlsResult::ok(base64_encode(encoded));
  });
}

MlsResult Engine::create_group(const std::string& group_id) {
  if (!state_.credential_bundle) return MlsResult::err("MLS not initialized");
  return run([&] {
    KeyPackageBundle b = step<KeyPackageBundle>("Failed to create key package bundle",
                                                [&] { return make_key_package_bundle(*state_.credential_bundle); });
    Bytes ref = step<Bytes>("Failed to hash key package", [&] { return b.key_package.reference(); });
    auto& ks = state_.crypto_provider.key_store.key_packages;
    // The founder's own bundle goes only into the key store, not into state_.key_packages as in
    // generate_key_package, because it is used up a few lines below and not handed out.
    ks[ref] = b;
    MlsGroup g = step<MlsGroup>("Failed to create group", [&] {
      auto it = ks.find(ref);
      if (it == ks.end()) fail("NoMatchingKeyPackageBundle");
      KeyPackageBundle own = it->second;
      // Taken out before the group is built, so the bundle does not stay behind even when creation
      // fails. It is copied first, since erasing invalidates the iterator.
      ks.erase(it);
      return zmls::create_group(config(), utf8(group_id), own);
    });
    // A group already held under this id is replaced.
    state_.mls_groups[group_id] = std::move(g);
    return MlsResult::ok("Group '" + group_id + "' created");
  });
}

// Shared end of add_member and add_members_batch; batch changes only the error text and the extra
// log line. The packages are already decoded here, and all of them go into one add_members call
// with one welcome and one commit.
MlsResult Engine::add_key_packages(const std::string& group_id, const std::vector<KeyPackage>& kps, bool batch) {
  auto it = state_.mls_groups.find(group_id);
  if (it == state_.mls_groups.end()) return MlsResult::err("Group not found");
  return run([&] {
    // Work on a copy so that a failed add leaves the group as it was.
    MlsGroup work = it->second;
    AddOutput out = step<AddOutput>(batch ? "Failed to add members" : "Failed to add member",
                                    [&] { return add_members(work, kps, state_.crypto_provider.key_store); });
    it->second = std::move(work);
    Bytes welcome = step<Bytes>("Failed to serialize welcome", [&] { return out.welcome.encode(); });
    Bytes commit = step<Bytes>("Failed to serialize commit", [&] { return out.commit.encode(); });
    // The ordered variant keeps insertion order, so "welcome" comes before "commit"; plain
    // nlohmann::json would sort the keys and swap them.
    nlohmann::ordered_json j;
    j["welcome"] = base64_encode(welcome);
    j["commit"] = base64_encode(commit);
    std::string welcome_b64 = j["welcome"];
    if (batch) log_line(std::string(kTag) + " batch add done, welcome length " + std::to_string(welcome_b64.size()));
    return MlsResult::ok(j.dump());
  });
}

MlsResult Engine::add_member(const std::string& group_id, const std::string& key_package_b64) {
  return run([&]() -> MlsResult {
    // Decoding comes before the group lookup, so a malformed package is reported as such even when
    // the group does not exist.
    Bytes raw = step<Bytes>("Invalid base64", [&] { return base64_decode(key_package_b64); });
    KeyPackage kp = step<KeyPackage>("Invalid key package", [&] { return decode_key_package_for_add(raw); });
    return add_key_packages(group_id, {kp}, false);
  });
}

MlsResult Engine::add_members_batch(const std::string& group_id, const std::string& key_packages_json) {
  std::vector<std::string> items;
  try {
    auto j = nlohmann::json::parse(key_packages_json);
    if (!j.is_array())
      return MlsResult::err("Invalid JSON array: Error(\"invalid type: expected a sequence\", line: 1, column: " +
                            std::to_string(key_packages_json.size()) + ")");
    for (const auto& v : j) {
      if (!v.is_string())
        return MlsResult::err("Invalid JSON array: Error(\"invalid type: expected a string\", line: 1, column: " +
                              std::to_string(key_packages_json.size()) + ")");
      items.push_back(v.get<std::string>());
    }
  } catch (const nlohmann::json::parse_error& e) {
    return MlsResult::err("Invalid JSON array: " + json_error(key_packages_json, e, "invalid JSON"));
  }
  log_line(std::string(kTag) + " batch add of " + std::to_string(items.size()) + " key packages to group " + group_id);
  // Answered before the group is looked up, so an empty array gets this error even for an unknown
  // group.
  if (items.empty()) return MlsResult::err("No key packages provided");
  return run([&]() -> MlsResult {
    std::vector<KeyPackage> kps;
    // Every package is decoded before the group is touched: one bad entry refuses the whole batch.
    // The index in the error text counts from zero.
    for (size_t i = 0; i < items.size(); ++i) {
      std::string pos = std::to_string(i);
      Bytes raw = step<Bytes>("Invalid base64 for package " + pos, [&] { return base64_decode(items[i]); });
      kps.push_back(step<KeyPackage>("Invalid key package " + pos, [&] { return decode_key_package_for_add(raw); }));
    }
    return add_key_packages(group_id, kps, true);
  });
}

MlsResult Engine::process_welcome(const std::string& group_id, const std::string& welcome_b64) {
  return run([&] {
    Bytes raw = step<Bytes>("Invalid base64", [&] { return base64_decode(welcome_b64); });
    Welcome w = step<Welcome>("Invalid welcome", [&] { return Welcome::decode(raw); });
    // The bundle the join will use: the first of the Welcome's secrets that
    // names one of ours, as the join itself picks it.
    std::optional<Bytes> used;
    // Done before join_group is handed the key store, so the answer does not depend on what the
    // join leaves there. With no match, used stays empty and the join itself decides the outcome.
    for (const auto& s : w.secrets) {
      if (state_.crypto_provider.key_store.key_packages.count(s.new_member)) {
        used = s.new_member;
        break;
      }
    }
    MlsGroup g = step<MlsGroup>("Failed to join group",
                                [&] { return join_group(config(), w, state_.crypto_provider.key_store); });
    // Reached only after a successful join; a failed one leaves the groups and the list of key
    // packages as they were. A group already held under this id is replaced.
    state_.mls_groups[group_id] = std::move(g);
    // A joined key package is used up for good: leaving it in the saved state
    // would let a replay of the Welcome join again after the next load and
    // start the group's ratchets over.
    if (used) state_.key_packages.erase(*used);
    return MlsResult::ok("Joined group '" + group_id + "'");
  });
}

MlsResult Engine::encrypt_message(const std::string& group_id, const std::string& plaintext) {
  auto it = state_.mls_groups.find(group_id);
  if (it == state_.mls_groups.end()) return MlsResult::err("Group not found");
  return run([&] {
    MlsMessage m = step<MlsMessage>("Failed to encrypt", [&] {
      // Works on the stored group, not on a copy as add_key_packages does, so nothing restores the
      // earlier state if the encoding afterwards fails.
      return encrypt_application(it->second, utf8(plaintext), state_.crypto_provider.key_store);
    });
    Bytes enc = step<Bytes>("Failed to serialize ciphertext", [&] { return m.encode(); });
    return MlsResult::ok(base64_encode(enc));
  });
}

namespace {

// Accepts both letter cases and refuses an odd length or any other character as a whole. "a1"
// gives 10 << 4 | 1 = 161; an empty text gives empty bytes, not a failure.
std::optional<Bytes> from_hex(const std::string& s) {
  if (s.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

std::string to_hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t v : b) {
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

}  // namespace

MlsResult Engine::decrypt_message(const std::string& group_id, const std::string& ciphertext_b64,
                                  const std::string& expected_sender) {
  return run([&]() -> MlsResult {
    // Stays empty when no sender was asked for, and then a null pointer is passed on, which stands
    // for any member.
    std::optional<Bytes> expected;
    if (!expected_sender.empty()) {
      expected = from_hex(expected_sender);
      if (!expected) return MlsResult::err("Invalid sender: not a hex text");
    }
    Bytes raw = step<Bytes>("Invalid base64", [&] { return base64_decode(ciphertext_b64); });
    MlsMessage m = step<MlsMessage>("Invalid ciphertext", [&] { return MlsMessage::decode(raw); });
    auto it = state_.mls_groups.find(group_id);
    if (it == state_.mls_groups.end()) return MlsResult::err("Group not found");
    Processed p;
    // A failure is held back instead of returned from the handler, because the bound on held keys
    // must be applied after failed messages too. p may be read only once failed has been checked.
    std::optional<MlsResult> failed;
    try {
      p = zmls::decrypt_message(it->second, m, expected ? &*expected : nullptr);
    } catch (const ProcessError& e) {
      failed = MlsResult::err(ctx_err("Failed to process message", e.detail()));
    } catch (const MlsError& e) {
      failed = MlsResult::err(ctx_err("Failed to parse message", e.detail()));
    } catch (const Fault&) {
      // Must precede the std::exception handler, as in step, or an internal fault would be
      // answered as an ordinary parse failure.
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      failed = MlsResult::err(ctx_err("Failed to parse message", "LibraryError"));
    }
    // A message read (or a handshake whose key was used before it failed)
    // can leave keys for the generations it skipped.
    bound_held_keys(state_.mls_groups, kMaxHeldSkippedKeys);
    if (failed) return *failed;
    // The refusals from here on come after decryption and do not undo what it changed in the
    // group.
    if (p.content_type == kContentProposal) return MlsResult::err("Received proposal, not application message");
    if (p.content_type == kContentCommit) return MlsResult::err("Received commit, not application message");
    long bad = utf8_error_position(p.application_data);
    if (bad >= 0)
      return MlsResult::err("Invalid UTF-8 in message: invalid utf-8 sequence at position " + std::to_string(bad));
    // Built from the byte range, so zero bytes inside the message are kept. The string has just
    // been checked to be well-formed UTF-8.
    MlsResult r = MlsResult::ok(std::string(p.application_data.begin(), p.application_data.end()));
    r.sender = to_hex(p.sender_identity);
    r.epoch = p.epoch;
    r.generation = p.generation;
    return r;
  });
}

MlsResult Engine::get_group_epoch(const std::string& group_id) const {
  auto it = state_.mls_groups.find(group_id);
  if (it == state_.mls_groups.end()) return MlsResult::err("Group not found");
  return MlsResult::ok(std::to_string(it->second.group.group_context.epoch));
}

MlsResult Engine::get_group_member_count(const std::string& group_id) const {
  auto it = state_.mls_groups.find(group_id);
  if (it == state_.mls_groups.end()) return MlsResult::err("Group not found");
  return MlsResult::ok(std::to_string(member_count(it->second)));
}

MlsResult Engine::get_group_members(const std::string& group_id) const {
  auto it = state_.mls_groups.find(group_id);
  if (it == state_.mls_groups.end()) return MlsResult::err("Group not found");
  nlohmann::json list = nlohmann::json::array();
  // Hex also keeps dump() from throwing: the JSON library refuses strings that are not valid
  // UTF-8, and an identity may be any bytes.
  for (const Bytes& id : member_identities(it->second)) list.push_back(to_hex(id));
  return MlsResult::ok(list.dump());
}

bool Engine::has_group(const std::string& group_id) const { return state_.mls_groups.count(group_id) > 0; }

MlsResult Engine::remove_group(const std::string& group_id) {
  // A stored document of this id that could not be read goes too, or the
  // next save would write it again and the group would come back.
  state_.crypto_provider.key_store.unread_groups.erase(group_id);
  // An id known only as an unread document has been dropped by now, yet still gets "Group not
  // found", because only loaded groups count here.
  if (state_.mls_groups.erase(group_id) == 0) return MlsResult::err("Group not found");
  return MlsResult::ok("Group '" + group_id + "' removed");
}

MlsResult Engine::export_group_secret(const std::string& group_id, const std::string& label, const Bytes& context,
                                      uint32_t length) const {
  auto it = state_.mls_groups.find(group_id);
  if (it == state_.mls_groups.end()) return MlsResult::err("Group not found");
  // A single call with a single context, so guarded does the work of run and step together.
  return guarded("Failed to export",
                 [&] { return MlsResult::ok(base64_encode(export_secret(it->second, label, context, length))); });
}

// Changes nothing in the engine and returns the snapshot as the result's data; storing it is up to
// the caller. Only counts go to the log.
MlsResult Engine::save_state() const {
  if (!state_.credential_bundle) return MlsResult::err("No credential to save");
  log_line(std::string(kDebugTag) + " saving " + std::to_string(state_.mls_groups.size()) + " groups");
  log_line(std::string(kDebugTag) + " saving " + std::to_string(state_.key_packages.size()) + " key package bundles");
  return encode_snapshot(state_);
}

MlsResult Engine::load_state(const std::string& snapshot) {
  // Decodes straight into the live state. The adjustments below must wait for success, as they
  // work on the groups just loaded.
  MlsResult r = decode_snapshot(snapshot, state_);
  if (!r.success) return r;
  // A group saved by an earlier build keeps fewer late keys: it is given
  // this build's tolerance, which the next save writes.
  for (auto& [id, g] : state_.mls_groups) {
    SenderRatchetConfiguration& cfg = g.mls_group_config.sender_ratchet_configuration;
    // Raises but never lowers: a saved tolerance of 32 becomes 256, while 300 would stay.
    cfg.out_of_order_tolerance = std::max(cfg.out_of_order_tolerance, kOutOfOrderTolerance);
    cfg.maximum_forward_distance = std::max(cfg.maximum_forward_distance, kMaximumForwardDistance);
  }
  // An earlier build kept keys for skipped generations without a bound over
  // the whole state.
  bound_held_keys(state_.mls_groups, kMaxHeldSkippedKeys);
  return r;
}

std::string Engine::greet() { return "Hello from the Zelvor MLS engine (draft-12, Botan)"; }

void Engine::init_panic_hook() {
  // Faults are reported by the call boundary (see the module's entry points);
  // installing is idempotent, the line is written on every call.
  log_line(std::string(kTag) + " fault hook installed");
}

}  // namespace zmls
