/*
 * Serves files that are kept Brotli-compressed in memory. A lookup finds the entry by key and
 * decompresses it anew on each call, so nothing is cached and the table stays unchanged. An
 * unknown key and damaged data both come back as an empty optional.
 */
#include <zelvor/config/embedded.hpp>

#include <brotli/decode.h>

namespace zelvor::config {

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  std::uint8_t buf[1 << 16];
  BrotliDecoderResult r;
  // All input is handed over at the start, so the loop goes on only while the 64 KiB buffer is too
  // small for the remaining output. A request for more input means the stream was cut short.
  do {
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A stream that ends early, or bytes after its end, is no valid file.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

// The shared storage pointer is only held, so that what it owns lives at least as long as the
// table.
EmbeddedFileTable::EmbeddedFileTable(Files files, std::vector<PolicyHash> global_hashes,
                                     PageHashes page_hashes, std::shared_ptr<const void> storage)
    : files_(std::move(files)),
      global_(std::move(global_hashes)),
      pages_(std::move(page_hashes)),
      storage_(std::move(storage)) {}

std::optional<std::string> EmbeddedFileTable::get(std::string_view key) const {
  auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  return brotli_decompress(it->second.compressed());
}

std::vector<PolicyHash> EmbeddedFileTable::policy_hashes(std::string_view key) const {
  // The global hashes apply to every key; a page without hashes of its own gets just these.
  std::vector<PolicyHash> out = global_;
  if (auto it = pages_.find(key); it != pages_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

}  // namespace zelvor::config
