/*
 * Converts the whole vault state to one flat byte string and back, with helpers that take the
 * time, derive client ids and start a client off. The format carries no field names: encode_state
 * writes through Writer in a fixed order and decode_state reads through Reader in the same order,
 * so a change to one needs the matching change in the other. Decoding checks each length, count
 * and tag before using it and throws VaultError on a bad one, so a caller gets a complete state or
 * none.
 */
#include <zelvor/vault/state.hpp>

#include <sodium.h>

#include <chrono>
#include <cstring>

namespace zelvor::vault {

// A clock set before 1970 gives a negative count, clamped to 0 because the unsigned cast would
// make it a huge time. 1,500,000,000 ns splits into 1 s and 500,000,000 ns, so nanos stays within
// the range Reader::time accepts.
Timestamp Timestamp::now() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t safe = ns < 0 ? 0 : ns;
  return Timestamp{static_cast<std::uint64_t>(safe / 1'000'000'000),
                   static_cast<std::uint32_t>(safe % 1'000'000'000)};
}

// HMAC-SHA512 with the name as both key and message, cut to the leading bytes that fill an Id. The
// encoded state holds these ids and not the names, so a changed derivation would no longer match
// ids already saved.
Id client_id(std::string_view name) {
  ensure_sodium();
  crypto_auth_hmacsha512_state st;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  crypto_auth_hmacsha512_init(&st, p, name.size());
  crypto_auth_hmacsha512_update(&st, p, name.size());
  std::array<std::uint8_t, crypto_auth_hmacsha512_BYTES> mac{};
  crypto_auth_hmacsha512_final(&st, mac.data());
  Id id{};
  std::memcpy(id.data(), mac.data(), id.size());
  wipe(&st, sizeof st);
  return id;
}

ClientState empty_client(Timestamp created) {
  ClientState c;
  c.store.created = created;
  return c;
}

namespace {

class Writer {
 public:
  SecureBytes out;
  void u8(std::uint8_t v) { out.push_back(v); }
  void u32(std::uint32_t v) {
    // Low byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(const SecureBytes& b) {
    u64(b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  void id(const Id& v) { out.insert(out.end(), v.begin(), v.end()); }
  void time(const Timestamp& t) {
    u64(t.secs);
    u32(t.nanos);
  }
  // An empty option is the single byte 0; a set one is 1 followed by what f writes. A present but
  // empty byte string is therefore 1 and eight zero bytes, distinct from an absent one.
  template <class T, class F>
  void option(const std::optional<T>& o, F&& f) {
    u8(o ? 1 : 0);
    if (o) f(*o);
  }
};

// A cursor over memory it does not own, which must outlive it. pos_ advances only after a bounds
// check, so it stays within in_ and left() cannot wrap below zero.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::size_t left() const { return in_.size() - pos_; }
  void need(std::size_t n, const char* what) {
    if (n > left()) throw VaultError(std::string("vault state truncated in ") + what);
  }
  std::uint8_t u8(const char* what) {
    need(1, what);
    return in_[pos_++];
  }
  std::uint32_t u32(const char* what) { return little_endian<std::uint32_t>(what); }
  std::uint64_t u64(const char* what) { return little_endian<std::uint64_t>(what); }
  SecureBytes bytes(const char* what) {
    const std::uint64_t n = u64(what);
    // Compared as 64 bits before narrowing or allocating, so a claimed length of 2^60 with 10
    // bytes left throws at once.
    if (n > left()) throw VaultError(std::string("vault state has an oversized length in ") + what);
    SecureBytes b(in_.begin() + pos_, in_.begin() + pos_ + static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return b;
  }
  Id id(const char* what) {
    need(24, what);
    Id v{};
    std::memcpy(v.data(), in_.data() + pos_, v.size());
    pos_ += v.size();
    return v;
  }
  Timestamp time(const char* what) {
    Timestamp t;
    t.secs = u64(what);
    t.nanos = u32(what);
    if (t.nanos > 999'999'999) throw VaultError(std::string("vault state has invalid nanoseconds in ") + what);
    return t;
  }
  bool flag(const char* what) {
    const std::uint8_t b = u8(what);
    if (b > 1) throw VaultError(std::string("vault state has an invalid option tag in ") + what);
    return b == 1;
  }
  // A map count; each pair takes at least `min_pair` bytes.
  std::uint64_t count(std::size_t min_pair, const char* what) {
    const std::uint64_t n = u64(what);
    // Dividing avoids the overflow n * min_pair could have. With 100 bytes left and 32 per pair, a
    // count of 3 passes and 4 throws before any looping.
    if (n > left() / min_pair) throw VaultError(std::string("vault state has an oversized count in ") + what);
    return n;
  }

 private:
  template <class T>
  T little_endian(const char* what) {
    need(sizeof(T), what);
    T v = 0;
    // The cast comes before the shift because a byte would otherwise promote to int, too narrow
    // for the shifts of up to 56 bits that a u64 needs.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(in_[pos_ + i]) << (8 * i);
    pos_ += sizeof(T);
    return v;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// emplace leaves an existing entry alone and returns false, so without this check a repeated key
// would be dropped silently.
template <class M, class K, class V>
void insert_unique(M& m, K&& k, V&& v, const char* what) {
  if (!m.emplace(std::forward<K>(k), std::forward<V>(v)).second)
    throw VaultError(std::string("vault state has a duplicate key in ") + what);
}

// Smallest encodings, used to bound counts before looping.
constexpr std::size_t kMinKeyPair = 24 + 8;
constexpr std::size_t kMinRecord = 24 + 24 + 8 + 1 + 8;
constexpr std::size_t kMinVaultPair = 24 + 8 + 8;
constexpr std::size_t kMinStorePair = 8 + 8 + 1;
// 62 bytes: the id, three map counts, the scan interval tag, a 12-byte creation time and the last
// scan tag. A minimum above the true one would refuse valid states.
constexpr std::size_t kMinClientPair = 24 + 8 + 8 + 8 + 1 + 12 + 1;

}  // namespace

SecureBytes encode_state(const SnapshotState& s) {
  Writer w;
  w.u64(s.clients.size());
  for (const auto& [cid, c] : s.clients) {
    w.id(cid);
    w.u64(c.key_store.size());
    for (const auto& [vid, key] : c.key_store) {
      w.id(vid);
      w.bytes(key);
    }
    w.u64(c.vault_view.size());
    for (const auto& [vid, v] : c.vault_view) {
      w.id(vid);
      w.bytes(v.key);
      w.u64(v.records.size());
      for (const auto& [rid, r] : v.records) {
        w.id(rid);
        w.id(r.id);
        w.bytes(r.data);
        w.option(r.revocation, [&](const SecureBytes& b) { w.bytes(b); });
        w.bytes(r.blob);
      }
    }
    w.u64(c.store.records.size());
    for (const auto& [name, v] : c.store.records) {
      w.bytes(name);
      w.bytes(v.value);
      w.option(v.expiry, [&](const Timestamp& t) { w.time(t); });
    }
    w.option(c.store.scan_interval, [&](const Duration& d) { w.time(d); });
    w.time(c.store.created);
    w.option(c.store.last_scan, [&](const Timestamp& t) { w.time(t); });
  }
  // out is a member, not a local variable, so a plain return would copy the buffer.
  return std::move(w.out);
}

SnapshotState decode_state(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  SnapshotState s;
  const std::uint64_t clients = r.count(kMinClientPair, "the client map");
  for (std::uint64_t i = 0; i < clients; ++i) {
    const Id cid = r.id("a client id");
    ClientState c;
    const std::uint64_t keys = r.count(kMinKeyPair, "a key store");
    for (std::uint64_t k = 0; k < keys; ++k) {
      // Read in its own statement because function arguments have no fixed evaluation order, and
      // the id must be consumed before the key bytes.
      Id vid = r.id("a key store");
      insert_unique(c.key_store, vid, r.bytes("a vault key"), "a key store");
    }
    const std::uint64_t vaults = r.count(kMinVaultPair, "a vault view");
    for (std::uint64_t k = 0; k < vaults; ++k) {
      Id vid = r.id("a vault view");
      VaultEntry v;
      v.key = r.bytes("a vault key");
      const std::uint64_t recs = r.count(kMinRecord, "a vault");
      for (std::uint64_t j = 0; j < recs; ++j) {
        Id rid = r.id("a vault record id");
        VaultRecord rec;
        rec.id = r.id("a vault record");
        rec.data = r.bytes("a vault record's data");
        if (r.flag("a vault record's revocation")) rec.revocation = r.bytes("a vault record's revocation");
        rec.blob = r.bytes("a vault record's blob");
        insert_unique(v.records, rid, std::move(rec), "a vault");
      }
      insert_unique(c.vault_view, vid, std::move(v), "a vault view");
    }
    const std::uint64_t recs = r.count(kMinStorePair, "a store");
    for (std::uint64_t k = 0; k < recs; ++k) {
      SecureBytes name = r.bytes("a store record name");
      StoreValue v;
      v.value = r.bytes("a store value");
      if (r.flag("a store value's expiry")) v.expiry = r.time("a store value's expiry");
      insert_unique(c.store.records, std::move(name), std::move(v), "a store");
    }
    if (r.flag("a store's scan interval")) c.store.scan_interval = r.time("a store's scan interval");
    c.store.created = r.time("a store's creation time");
    if (r.flag("a store's last scan")) c.store.last_scan = r.time("a store's last scan");
    insert_unique(s.clients, cid, std::move(c), "the client map");
  }
  // Leftover bytes mean the input is not exactly one encoded state, even though every field
  // parsed.
  if (r.left() != 0) throw VaultError("vault state has trailing bytes");
  return s;
}

}  // namespace zelvor::vault
