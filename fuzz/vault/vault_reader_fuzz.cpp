// libFuzzer target for the vault file reader and the layers under it.
// The first input byte picks the layer; the rest is that layer's input:
//   0: a whole vault file (scrypt work factors above 2 are refused, so the
//      run stays fast), 1: an LZ4 block, 2: an encoded state, 3: an age
//      payload with a fixed file key, 4: an LZ4 block sealed into a valid
//      vault file and read back through the whole reader (reaches the
//      decompressor and the state decoder past the cryptography). A state
//      that decodes must encode and decode to itself.
#include <zelvor/vault/lz4.hpp>
#include <zelvor/vault/snapshot.hpp>

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace zelvor::vault;

namespace {

const std::vector<std::uint8_t> kKey(32, 0x5a);

ReadLimits limits() {
  ReadLimits l;
  l.max_work_factor = 2;
  l.max_file_size = 1 << 20;
  l.max_state_size = 1 << 20;
  return l;
}

void check_round_trip(const SnapshotState& s) {
  const SecureBytes enc = encode_state(s);
  if (!(decode_state(enc) == s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  try {
    switch (data[0] % 5) {
      case 0:
        check_round_trip(decode_snapshot(in, kKey, limits()));
        break;
      case 1: {
        const SecureBytes out = lz4::decompress(in, 1 << 20);
        if (!(lz4::decompress(lz4::compress(out), 1 << 20) == out)) std::abort();
        break;
      }
      case 2:
        check_round_trip(decode_state(in));
        break;
      case 3: {
        std::array<std::uint8_t, 16> file_key{};
        file_key.fill(7);
        age::decrypt_payload(file_key, in);
        break;
      }
      case 4: {
        const auto file = seal_snapshot(in, kKey, 1);
        check_round_trip(decode_snapshot(file, kKey, limits()));
        break;
      }
    }
  } catch (const VaultError&) {
    // Refusing bad input is the expected outcome.
  }
  return 0;
}
