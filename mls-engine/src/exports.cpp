// The module's call boundary. Every operation goes through zmls_call with
// its arguments packed as length-prefixed fields; the answer is left in an
// output buffer and the return code says how to read it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"

#if defined(__EMSCRIPTEN__)
#include <emscripten.h>
// stringToUTF8 writes at most cap bytes and ends them with a zero, cutting a longer stack short;
// zmls_call relies on that zero when it reads the buffer as a C string.
EM_JS(void, zmls_js_stack, (char* out, size_t cap), {
  var s = String(new Error().stack || "");
  stringToUTF8(s, out, cap);
});
#define ZMLS_EXPORT EMSCRIPTEN_KEEPALIVE
#else
#define ZMLS_EXPORT
#endif

namespace {

enum Code : int {
  kFault = -1,
  kFailure = 0,    // MlsResult with error
  kSuccess = 1,    // MlsResult with data
  kFalse = 2,
  kTrue = 3,
  kText = 4,
  kNothing = 5,
  kUnknownOp = 6,
  kDecrypted = 7,  // MlsResult with data and sender: "<sender hex>:<plaintext>"
  // MlsResult with data, sender, epoch and generation:
  // "<sender hex>:<epoch>:<generation>:<plaintext>"
  kDecryptedAt = 8,
};

// Holds the text that the return code refers to. kTrue, kFalse and kNothing do not touch it, so
// after those codes it still shows an earlier answer.
std::string g_out;
bool g_hook_installed = false;

struct Args {
  std::vector<std::string> fields;
  // A field the caller did not pass reads as empty, so dispatch can ask for an argument without
  // counting the fields first.
  const std::string& at(size_t i) const {
    static const std::string empty;
    return i < fields.size() ? fields[i] : empty;
  }
};

Args unpack(const uint8_t* p, size_t n) {
  Args a;
  size_t i = 0;
  // A field is a four-byte big-endian length and then that many bytes: 00 00 00 02 68 69 yields
  // the one field "hi". A length beyond the bytes left ends the parse and keeps the fields read so
  // far.
  while (i + 4 <= n) {
    size_t len = (size_t(p[i]) << 24) | (size_t(p[i + 1]) << 16) | (size_t(p[i + 2]) << 8) | p[i + 3];
    i += 4;
    if (len > n - i) break;
    a.fields.emplace_back(reinterpret_cast<const char*>(p + i), len);
    i += len;
  }
  return a;
}

int answer(const zmls::MlsResult& r) {
  g_out = r.success ? r.data.value_or("") : r.error.value_or("");
  return r.success ? kSuccess : kFailure;
}

zmls::Bytes bytes(const std::string& s) { return zmls::Bytes(s.begin(), s.end()); }

uint32_t u32(const std::string& s) {
  // The casts to uint8_t stop a byte of 0x80 or more from being sign-extended. 00 00 00 20 gives
  // 32; a field whose length is not four gives 0.
  if (s.size() != 4) return 0;
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint8_t(s[3]);
}

void install_hook() {
  g_hook_installed = true;
  zmls::Engine::init_panic_hook();
}

int dispatch(const std::string& op, const Args& a) {
  zmls::Engine& e = zmls::engine();
  if (op == "init_mls") return answer(e.init_mls(bytes(a.at(0))));
  if (op == "is_initialized") return e.is_initialized() ? kTrue : kFalse;
  if (op == "generate_key_package") return answer(e.generate_key_package());
  if (op == "create_group") return answer(e.create_group(a.at(0)));
  if (op == "add_member") return answer(e.add_member(a.at(0), a.at(1)));
  if (op == "add_members_batch") return answer(e.add_members_batch(a.at(0), a.at(1)));
  if (op == "process_welcome") return answer(e.process_welcome(a.at(0), a.at(1)));
  if (op == "encrypt_message") return answer(e.encrypt_message(a.at(0), a.at(1)));
  if (op == "decrypt_message") {
    zmls::MlsResult r = e.decrypt_message(a.at(0), a.at(1), a.at(2));
    if (!r.success || !r.sender) return answer(r);
    // The plaintext comes last because it may itself hold colons: for epoch 3, generation 0 and
    // text a:b the answer ends in :3:0:a:b, and a reader splits at the first three colons only.
    g_out = *r.sender + ":" + std::to_string(r.epoch) + ":" + std::to_string(r.generation) + ":" +
            r.data.value_or("");
    return kDecryptedAt;
  }
  if (op == "get_group_epoch") return answer(e.get_group_epoch(a.at(0)));
  if (op == "get_group_member_count") return answer(e.get_group_member_count(a.at(0)));
  if (op == "get_group_members") return answer(e.get_group_members(a.at(0)));
  if (op == "has_group") return e.has_group(a.at(0)) ? kTrue : kFalse;
  if (op == "remove_group") return answer(e.remove_group(a.at(0)));
  if (op == "export_group_secret")
    return answer(e.export_group_secret(a.at(0), a.at(1), bytes(a.at(2)), u32(a.at(3))));
  if (op == "save_state") return answer(e.save_state());
  if (op == "load_state") return answer(e.load_state(a.at(0)));
  if (op == "greet") {
    g_out = zmls::Engine::greet();
    return kText;
  }
  if (op == "init_panic_hook") {
    install_hook();
    return kNothing;
  }
  if (op == "start") {
    // Repeated starts install the hook once, while init_panic_hook installs it on each call.
    if (!g_hook_installed) install_hook();
    return kNothing;
  }
  g_out = "unknown operation";
  return kUnknownOp;
}

}  // namespace

extern "C" {

// malloc(0) may return null, so at least one byte is asked for and null is left to mean that
// memory ran out.
ZMLS_EXPORT void* zmls_alloc(size_t n) { return std::malloc(n ? n : 1); }
ZMLS_EXPORT void zmls_free(void* p) { std::free(p); }
// The pointer holds until g_out next changes, so the caller copies the bytes out before its next
// call, taking the length from zmls_out_len because an answer may contain zero bytes.
ZMLS_EXPORT const char* zmls_out_ptr() { return g_out.data(); }
ZMLS_EXPORT size_t zmls_out_len() { return g_out.size(); }

// A broken invariant ends the call as a fault: the message and the stack go
// to the error output and the caller raises it.
ZMLS_EXPORT int zmls_call(const char* op, const uint8_t* in, size_t in_len) {
  try {
    return dispatch(op, unpack(in, in_len));
  } catch (const std::exception& ex) {
    g_out = ex.what();
  } catch (...) {
    g_out = "unknown fault";
  }
  std::string stack;
#if defined(__EMSCRIPTEN__)
  std::vector<char> buf(16384);
  zmls_js_stack(buf.data(), buf.size());
  stack = buf.data();
#endif
  zmls::console().error(g_out + "\n\nStack:\n\n" + stack + "\n\n");
  return kFault;
}

}  // extern "C"
