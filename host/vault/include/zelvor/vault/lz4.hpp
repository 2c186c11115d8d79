// LZ4 block format: one block, no frame, no stored length, no checksum.
//
// The encoder emits standard sequences and always ends the block with a
// literal-only sequence (possibly a lone 0x00 token); its matches may run to
// the very end of the data. The decoder accepts exactly that: it reads
// sequences until the input ends, either right after a literals section or
// right after a match, and does not demand the end-of-block margins that some
// encoders keep.
#pragma once

#include <zelvor/vault/secure.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelvor::vault::lz4 {

SecureBytes compress(std::span<const std::uint8_t> in);

// Throws VaultError on a truncated sequence, a missing offset, an offset of
// 0 or beyond the bytes produced so far, or output above `max_output`.
SecureBytes decompress(std::span<const std::uint8_t> in, std::size_t max_output);

}  // namespace zelvor::vault::lz4
