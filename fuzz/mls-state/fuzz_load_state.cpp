// libFuzzer target over load_state. The first input byte picks what the
// rest is:
//   0: a whole snapshot text;
//   1: a saved-group document, placed into a snapshot with a good credential;
//   2: a credential-bundle document;
//   3: a key-package-bundle document, placed beside a good credential.
// A load must answer (success or failure) and never fault. After a load
// that succeeds, the state is saved, loaded into a fresh engine and saved
// again, and once more with the clock years ahead: all saves must succeed
// and agree, and the loaded groups must
// answer the read-only operations and an encryption without a fault.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto.h"
#include "engine.h"
#include "json_doc.h"
#include "state_codec.h"

namespace {

std::string bytes_json(const std::string& s) {
  std::string out;
  zmls::doc::put_bytes(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return out;
}

const std::string& good_credential() {
  static const std::string doc = [] {
    zmls::CredentialBundle cb;
    cb.credential.identity = {1, 2, 3};
    cb.credential.signature_key.assign(32, 7);
    cb.signature_private_key.assign(64, 9);
    return zmls::encode_credential_bundle(cb);
  }();
  return doc;
}

std::string wrap(const std::string& credential, const std::string& bundles, const std::string& groups) {
  return "{\"credential_bytes\":" + bytes_json(credential) +
         ",\"signature_keypair_bytes\":[],\"groups_bytes\":[],\"key_package_bundles\":[" + bundles +
         "],\"serialized_groups\":[" + groups + "]}";
}

[[noreturn]] void die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zmls::console().log = [](const std::string&) {};
  zmls::console().error = [](const std::string&) {};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string text;
  switch (data[0] % 4) {
    case 0: text = body; break;
    case 1: text = wrap(good_credential(), "", "[\"g\"," + bytes_json(body) + "]"); break;
    case 2: text = wrap(body, "", ""); break;
    default: text = wrap(good_credential(), "[" + bytes_json(std::string(16, '\1')) + "," + bytes_json(body) + "]", "");
  }

  zmls::Engine e;
  zmls::MlsResult r = e.load_state(text);
  if (r.success == r.error.has_value() || r.success != r.data.has_value()) die("result shape", text);
  if (!r.success) return 0;

  zmls::MlsResult s1 = e.save_state();
  zmls::Engine again;
  if (s1.success) {
    zmls::MlsResult r2 = again.load_state(*s1.data);
    if (!r2.success) die("a saved state does not load", *r2.error);
    zmls::MlsResult s2 = again.save_state();
    if (!s2.success || *s2.data != *s1.data) die("save, load, save differs", *s1.data);
    // What was loaded saves at any time: the writer does not read the clock.
    auto clock = zmls::platform().now_ms;
    zmls::platform().now_ms = [clock] { return clock() + 1000ULL * 86400 * 1000; };
    zmls::MlsResult s3 = again.save_state();
    zmls::platform().now_ms = clock;
    if (!s3.success || *s3.data != *s1.data) die("a save years later differs", *s1.data);
  }
  for (const auto& [id, g] : again.state().mls_groups) {
    (void)g;
    again.get_group_epoch(id);
    again.get_group_member_count(id);
    again.export_group_secret(id, "label", {}, 32);
    again.encrypt_message(id, "x");
  }
  return 0;
}
