// The state snapshot: one compact JSON object whose members carry the
// credential bundle, the generated key-package bundles and the groups, each
// as the UTF-8 bytes of its own document (see state_codec.h).
//
//   {"credential_bytes":[…],"signature_keypair_bytes":[],"groups_bytes":[],
//    "key_package_bundles":[[[ref…],[doc…]],…],
//    "serialized_groups":[["group id",[doc…]],…]}
//
// A group whose document this build cannot read is left out of the engine
// but kept as stored: the next save writes its pair again, so that a build
// that can read it still finds it.
#include "snapshot.h"

#include <string_view>

#include "state_codec.h"

namespace zmls {

namespace {
const char* kDebugTag = "[MLS DEBUG]";
const char* kWarnTag = "[MLS WARN]";

// Borrows the bytes without copying them, so the view is good only while the Bytes object lives
// and is unchanged.
std::string_view text_of(const Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); }


// Holds the outer object with its inner documents still as raw bytes. Splitting the work this way
// lets decode_snapshot treat their failures differently: a bad credential or bundle ends the load,
// a bad group does not.
struct SnapshotText {
  Bytes credential_bytes;
  std::vector<std::pair<Bytes, Bytes>> key_package_bundles;
  std::vector<std::pair<std::string, Bytes>> serialized_groups;
};

SnapshotText read_snapshot(std::string_view text) {
  doc::Reader in(text);
  SnapshotText s;
  // The bits are positions in the name list below: 8 + 16 = 24 marks key_package_bundles and
  // serialized_groups as members that may be absent, in which case their lists stay empty.
  const uint64_t optional = (uint64_t(1) << 3) | (uint64_t(1) << 4);
  doc::record(in, "struct MlsStateSnapshot",
              {"credential_bytes", "signature_keypair_bytes", "groups_bytes", "key_package_bundles",
               "serialized_groups"},
              optional, [&](size_t i) {
                switch (i) {
                  case 0: s.credential_bytes = in.bytes("a sequence of bytes"); break;
                  case 1:
                  case 2: in.bytes("a sequence of bytes"); break;  // always empty; content ignored
                  case 3:
                    s.key_package_bundles.clear();
                    in.array("a sequence", [&] {
                      std::pair<Bytes, Bytes> p;
                      doc::pair_of(in, [&] { p.first = in.bytes("a sequence of bytes"); },
                                   [&] { p.second = in.bytes("a sequence of bytes"); });
                      s.key_package_bundles.push_back(std::move(p));
                    });
                    break;
                  default:
                    s.serialized_groups.clear();
                    in.array("a sequence", [&] {
                      std::pair<std::string, Bytes> p;
                      doc::pair_of(in, [&] { p.first = in.string("a string"); },
                                   [&] { p.second = in.bytes("a sequence of bytes"); });
                      s.serialized_groups.push_back(std::move(p));
                    });
                }
              });
  in.finish();
  return s;
}

void put_doc(std::string& out, std::string_view d) {
  doc::put_bytes(out, reinterpret_cast<const uint8_t*>(d.data()), d.size());
}

// The key goes out as a list of byte values here and as a JSON string in the overload below,
// because a key-package reference is binary while a group id is text.
void put_pair(std::string& out, const Bytes& first, std::string_view second) {
  out += '[';
  doc::put_bytes(out, first);
  out += ',';
  put_doc(out, second);
  out += ']';
}

void put_pair(std::string& out, const std::string& first, std::string_view second) {
  out += '[';
  doc::put_string(out, first);
  out += ',';
  put_doc(out, second);
  out += ']';
}
}  // namespace

// All documents are encoded before the first character of the snapshot is put together, so a
// failure returns an error and no partial text.
MlsResult encode_snapshot(const MlsState& state) {
  if (!state.credential_bundle) return MlsResult::err("No credential to save");
  std::string credential;
  try {
    credential = encode_credential_bundle(*state.credential_bundle);
  } catch (const doc::DocError& e) {
    return MlsResult::err("Failed to serialize credential bundle: " + e.description());
  }

  // The ids are held by pointer into the state's map, which this function does not change while
  // the list is in use.
  std::vector<std::pair<const std::string*, std::string>> groups;
  groups.reserve(state.mls_groups.size());
  for (const auto& [id, group] : state.mls_groups) {
    try {
      // The id becomes a JSON string, so it must be valid UTF-8. The failure is thrown inside the
      // try so that it is reported under this group's name.
      if (!doc::valid_utf8(id)) doc::encode_fail("group id is not valid UTF-8");
      groups.emplace_back(&id, encode_group(group));
    } catch (const doc::DocError& e) {
      return MlsResult::err("Failed to serialize group '" + id + "': " + e.description());
    }
  }

  std::vector<std::pair<const Bytes*, std::string>> bundles;
  bundles.reserve(state.key_packages.size());
  for (const auto& [ref, bundle] : state.key_packages) {
    try {
      bundles.emplace_back(&ref, encode_key_package_bundle(bundle));
    } catch (const doc::DocError& e) {
      return MlsResult::err("Failed to serialize KeyPackageBundle: " + e.description());
    }
  }

  // Rough room for the output: a byte takes at most three digits and a comma, so a 1000-byte
  // credential counts 4000 + 256. A bundle adds 80: 64 for a 16-byte reference and 16 for brackets
  // and commas. A low guess costs a reallocation, not correctness.
  size_t estimate = credential.size() * 4 + 256;
  for (const auto& g : groups) estimate += g.second.size() * 4 + g.first->size() + 16;
  for (const auto& b : bundles) estimate += b.second.size() * 4 + 80;
  // unread_groups is mutable, so the loop further down can drop entries from it although the state
  // is const.
  auto& unread = state.crypto_provider.key_store.unread_groups;
  for (const auto& [id, d] : unread) estimate += d.size() * 4 + id.size() + 16;

  std::string out;
  out.reserve(estimate);
  out += "{\"credential_bytes\":";
  put_doc(out, credential);
  out += ",\"signature_keypair_bytes\":[],\"groups_bytes\":[],\"key_package_bundles\":[";
  bool first = true;
  for (const auto& [ref, d] : bundles) {
    if (!first) out += ',';
    first = false;
    put_pair(out, *ref, d);
  }
  out += "],\"serialized_groups\":[";
  // The flag is reset once for both loops that follow, so a comma also separates the last encoded
  // group from the first unread document.
  first = true;
  for (const auto& [id, d] : groups) {
    if (!first) out += ',';
    first = false;
    put_pair(out, *id, d);
  }
  // Documents that could not be read go out again as they came in, unless a
  // group of the same id is now written in their place.
  for (auto it = unread.begin(); it != unread.end();) {
    // The entry is dropped for good, so the array holds one pair for the id. erase returns the
    // next iterator, hence the continue without an increment.
    if (state.mls_groups.count(it->first)) {
      it = unread.erase(it);
      continue;
    }
    if (!first) out += ',';
    first = false;
    put_pair(out, it->first, text_of(it->second));
    ++it;
  }
  out += "]}";
  return MlsResult::ok(std::move(out));
}

// The credential, key packages and groups of the state are assigned at the end, after the last
// return with an error, so a failed load leaves those three as they were.
MlsResult decode_snapshot(const std::string& text, MlsState& state) {
  SnapshotText s;
  try {
    s = read_snapshot(text);
  } catch (const doc::DocError& e) {
    return MlsResult::err("Invalid JSON: " + e.description());
  }

  CredentialBundle credential;
  try {
    credential = decode_credential_bundle(text_of(s.credential_bytes));
  } catch (const doc::DocError& e) {
    return MlsResult::err("Failed to deserialize credential bundle: " + e.description());
  }

  KeyStore& store = state.crypto_provider.key_store;
  console().log(std::string(kDebugTag) + " restoring " + std::to_string(s.key_package_bundles.size()) +
                " key package bundles");
  std::map<Bytes, KeyPackageBundle> key_packages;
  for (auto& [ref, d] : s.key_package_bundles) {
    KeyPackageBundle bundle;
    try {
      bundle = decode_key_package_bundle(text_of(d));
    } catch (const doc::DocError& e) {
      return MlsResult::err("Failed to deserialize KeyPackageBundle: " + e.description());
    }
    // Filed under the reference exactly as the snapshot gives it.
    store.key_packages[ref] = bundle;
    // The store took a copy just before, so the bundle can be moved from here.
    key_packages[ref] = std::move(bundle);
  }

  Bytes credential_key;
  try {
    credential_key = credential_store_key(credential);
  } catch (const MlsError& e) {
    return MlsResult::err("Failed to serialize credential key: " + e.detail());
  }
  store.credentials[credential_key] = credential;

  console().log(std::string(kDebugTag) + " restoring " + std::to_string(s.serialized_groups.size()) + " groups");
  std::map<std::string, MlsGroup> groups;
  std::map<std::string, Bytes> unread;
  for (auto& [id, d] : s.serialized_groups) {
    try {
      // Decoded into a local first, so that a document that throws adds no entry to groups.
      MlsGroup g = decode_group(text_of(d));
      groups[id] = std::move(g);
      console().log(std::string(kDebugTag) + " restored group '" + id + "'");
    } catch (const doc::DocError& e) {
      console().log(std::string(kWarnTag) + " Failed to restore group '" + id + "': " + e.description());
      // The bytes are moved out unchanged, for encode_snapshot to write again.
      unread[id] = std::move(d);
    }
  }
  // A group that reads wins over an unreadable document of the same id.
  for (auto it = unread.begin(); it != unread.end();) it = groups.count(it->first) ? unread.erase(it) : std::next(it);

  state.credential_bundle = std::move(credential);
  state.key_packages = std::move(key_packages);
  state.mls_groups = std::move(groups);
  store.unread_groups = std::move(unread);
  return MlsResult::ok("State loaded successfully");
}

}  // namespace zmls
