// Presentation-language codec: big-endian integers and vectors whose length
// prefix has the declared width. Reading is bounds-checked and top-level
// decodes refuse trailing bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace zmls {

using Bytes = std::vector<uint8_t>;

class Writer {
 public:
  Writer() = default;
  // Room for `expected` bytes at once, so that a short structure is written
  // without growing the buffer byte by byte.
  explicit Writer(size_t expected) { buf_.reserve(expected); }
  // Inlined into their callers: a caller holding the writer calls nothing
  // per integer unless the buffer must grow.
  [[gnu::always_inline]] void u8(uint8_t v) { buf_.push_back(v); }
  [[gnu::always_inline]] void u16(uint16_t v) { u8(uint8_t(v >> 8)); u8(uint8_t(v)); }
  [[gnu::always_inline]] void u32(uint32_t v) { u16(uint16_t(v >> 16)); u16(uint16_t(v)); }
  [[gnu::always_inline]] void u64(uint64_t v) { u32(uint32_t(v >> 32)); u32(uint32_t(v)); }
  void raw(const Bytes& b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void raw(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }
  // opaque v<0..2^(8*width)-1>
  void vec(const Bytes& b, int width) {
    prefix(b.size(), width);
    raw(b);
  }
  // Starts a vector whose contents are written next; returns a mark for end_vec.
  size_t begin_vec(int width) {
    size_t at = buf_.size();
    for (int i = 0; i < width; ++i) u8(0);
    return at;
  }
  void end_vec(size_t mark, int width) {
    size_t len = buf_.size() - mark - size_t(width);
    check_len(len, width);
    for (int i = 0; i < width; ++i) buf_[mark + size_t(i)] = uint8_t(len >> (8 * (width - 1 - i)));
  }
  const Bytes& bytes() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  static void check_len(size_t len, int width) {
    if (width < 4 && len >= (size_t(1) << (8 * width))) codec_fail("InvalidVectorLength");
    if (width == 4 && uint64_t(len) > 0xffffffffULL) codec_fail("InvalidVectorLength");
  }
  void prefix(size_t len, int width) {
    check_len(len, width);
    for (int i = width - 1; i >= 0; --i) u8(uint8_t(len >> (8 * i)));
  }
  Bytes buf_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  explicit Reader(const Bytes& b) : Reader(b.data(), b.size()) {}

  uint8_t u8() { need(1); return *p_++; }
  uint16_t u16() { uint16_t hi = u8(); return uint16_t((hi << 8) | u8()); }
  uint32_t u32() { uint32_t hi = u16(); return (hi << 16) | u16(); }
  uint64_t u64() { uint64_t hi = u32(); return (hi << 32) | u32(); }
  Bytes raw(size_t n) {
    need(n);
    Bytes out(p_, p_ + n);
    p_ += n;
    return out;
  }
  size_t length(int width) {
    size_t len = 0;
    for (int i = 0; i < width; ++i) len = (len << 8) | u8();
    return len;
  }
  Bytes vec(int width) { return raw(length(width)); }
  // A sub-reader over the next vector's contents.
  Reader sub(int width) {
    size_t n = length(width);
    need(n);
    Reader r(p_, n);
    p_ += n;
    return r;
  }
  bool empty() const { return p_ == end_; }
  size_t remaining() const { return size_t(end_ - p_); }
  const uint8_t* pos() const { return p_; }
  void finish() const {
    if (!empty()) codec_fail("DecodingError(\"Trailing bytes\")");
  }

 private:
  void need(size_t n) const {
    if (size_t(end_ - p_) < n) codec_fail("EndOfStream");
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

// Decodes a whole buffer with `fn(Reader&)`, refusing trailing bytes.
template <class T, class F>
T decode_all(const Bytes& b, F fn) {
  Reader r(b);
  T v = fn(r);
  r.finish();
  return v;
}

}  // namespace zmls
