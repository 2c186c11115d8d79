// A strict JSON reader and a compact writer for the saved-state documents.
//
// The reader pulls values in the order the caller asks for them, so that a
// record reader can take its keys in any order, refuse a key given twice,
// skip keys it does not name and report a missing one. Every fault is a
// DocError carrying a message and the line and column where it was met;
// faults of the writer carry line and column 0.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The reader's per-element steps are inlined into their callers whatever the
// optimizer's estimate of their size.
#define ZMLS_DOC_INLINE [[gnu::always_inline]] inline

namespace zmls::doc {

using Bytes = std::vector<uint8_t>;

class DocError : public std::runtime_error {
 public:
  DocError(std::string message, size_t line, size_t column)
      : std::runtime_error(message), message_(std::move(message)), line_(line), column_(column) {}
  const std::string& message() const { return message_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }
  // Error("message", line: L, column: C)
  std::string description() const;

 private:
  std::string message_;
  size_t line_, column_;
};

// A fault of the writer (line and column 0).
[[noreturn]] void encode_fail(const std::string& message);

// ----- writing -----
// Appends the JSON string literal of `s` (quotation mark, backslash and
// control characters escaped; everything else as it stands).
void put_string(std::string& out, std::string_view s);
void put_uint(std::string& out, uint64_t v);
void put_bool(std::string& out, bool v);
// A JSON array of decimal integers 0 to 255.
void put_bytes(std::string& out, const uint8_t* p, size_t n);
inline void put_bytes(std::string& out, const Bytes& b) { put_bytes(out, b.data(), b.size()); }
// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// ----- reading -----
//
// The steps taken once per element or key (entering and leaving a
// container, a key, a small integer, null) are inline and call nothing on
// their way through; each fault goes through an out-of-line function.
// Object keys live in the reader, one buffer per depth, so that a member
// reader holds no string of its own: code that has nothing to clean up calls
// other functions directly, which matters most in the WebAssembly build,
// where a call made while something needs cleaning up goes out to
// JavaScript and back.
class Reader {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object, End, Invalid };

  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Fails at the current position (or at `at`).
  [[noreturn]] void fail(const std::string& message) const { fail_at(p_, message); }
  [[noreturn]] void fail_at(const char* at, const std::string& message) const;

  // The kind of the next value (whitespace skipped).
  ZMLS_DOC_INLINE Kind peek() {
    ws();
    if (p_ == end_) return Kind::End;
    switch (*p_) {
      case 'n': return Kind::Null;
      case 't':
      case 'f': return Kind::Bool;
      case '"': return Kind::String;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Kind::Number;
        return Kind::Invalid;
    }
  }
  // Consumes `null` when it comes next.
  ZMLS_DOC_INLINE bool take_null() {
    ws();
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    if (p_ < end_ && *p_ == 'n') {
      // Not the word null: the fault names where it differs.
      literal("null");
      return true;
    }
    return false;
  }

  bool boolean(const char* expected);
  ZMLS_DOC_INLINE uint64_t uint(uint64_t max, const char* expected) {
    ws();
    // A plain integer of at most 19 digits (no sign, fraction or exponent,
    // no leading zero) within `max`; anything else the general way.
    const char* q = p_;
    uint64_t v = 0;
    if (q < end_ && *q == '0') {
      ++q;
    } else {
      while (q < end_ && *q >= '0' && *q <= '9' && q - p_ < 19) v = v * 10 + uint64_t(*q++ - '0');
    }
    if (q != p_ && v <= max &&
        !(q < end_ && ((*q >= '0' && *q <= '9') || *q == '.' || *q == 'e' || *q == 'E'))) {
      p_ = q;
      return v;
    }
    return uint_general(max, expected);
  }
  std::string string(const char* expected);
  // Like string, but the text stays in the reader until the next call of
  // string_ref.
  const std::string& string_ref(const char* expected);
  // A string of characters that stand for themselves (no escape), where it
  // stands in the text: consumed and true when one comes next.
  ZMLS_DOC_INLINE bool plain_string(std::string_view& out) {
    ws();
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_ + 1;
    const char* q = start;
    while (q < end_ && static_cast<unsigned char>(*q) >= 0x20 && static_cast<unsigned char>(*q) < 0x80 &&
           *q != '"' && *q != '\\')
      ++q;
    if (q == end_ || *q != '"') return false;
    p_ = q + 1;
    out = std::string_view(start, size_t(q - start));
    return true;
  }
  // A JSON array of integers 0 to 255.
  Bytes bytes(const char* expected);
  // Like bytes, but exactly `n` elements.
  Bytes fixed_bytes(size_t n, const char* expected);

  // Reads an array, calling `item()` once per element (which must read it).
  template <class F>
  void array(const char* expected, F item) {
    open(Kind::Array, expected);
    if (!close_first(']'))
      do item();
      while (next_in(']'));
  }

  // Reads an object, calling `member(key)` for each key; `member` reads the
  // value (or calls skip()).
  // The key (a std::string_view) stays valid while `member` runs.
  template <class F>
  void object(const char* expected, F member) {
    open(Kind::Object, expected);
    if (close_first('}')) return;
    do {
      std::string_view key = object_key();
      member(key);
    } while (next_in('}'));
  }

  // Skips one well-formed value of any kind.
  void skip();
  // Only whitespace may follow the document.
  void finish();

  const char* pos() const { return p_; }
  // A description of the next value for "invalid type" messages.
  std::string describe_next();
  [[noreturn]] void type_fail(const char* expected);

 private:
  static constexpr int kMaxDepth = 128;

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Enters an array or object (`kind`, one of the two) whose opening
  // bracket comes next.
  ZMLS_DOC_INLINE void open(Kind kind, const char* expected) {
    ws();
    if (p_ == end_ || *p_ != (kind == Kind::Array ? '[' : '{')) type_fail(expected);
    if (++depth_ > kMaxDepth) fail_depth();
    ++p_;
  }
  // Right after the opening bracket: consumes `close` when the container is empty.
  ZMLS_DOC_INLINE bool close_first(char close) {
    ws();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      --depth_;
      return true;
    }
    return false;
  }
  // After an element: true for a comma (another element follows), false
  // for the closing bracket `close`.
  ZMLS_DOC_INLINE bool next_in(char close) {
    ws();
    if (p_ < end_) {
      if (*p_ == ',') {
        ++p_;
        ws();
        if (p_ == end_ || *p_ != close) return true;
      } else if (*p_ == close) {
        ++p_;
        --depth_;
        return false;
      }
    }
    fail_next_in(close);
  }
  [[noreturn]] void fail_depth() const;
  // The fault of next_in at the current position.
  [[noreturn]] void fail_next_in(char close) const;
  uint64_t uint_general(uint64_t max, const char* expected);
  size_t scan_bytes(uint8_t* run, size_t cap, bool& closed, bool& after_element);
  // The next key and its colon. A key of characters that stand for
  // themselves is answered where it stands in the text; any other in keys_.
  ZMLS_DOC_INLINE std::string_view object_key() {
    ws();
    if (p_ < end_ && *p_ == '"') {
      const char* start = p_ + 1;
      const char* q = start;
      while (q < end_ && static_cast<unsigned char>(*q) >= 0x20 && static_cast<unsigned char>(*q) < 0x80 &&
             *q != '"' && *q != '\\')
        ++q;
      if (q < end_ && *q == '"') {
        const char* r = q + 1;
        while (r < end_ && (*r == ' ' || *r == '\t' || *r == '\n' || *r == '\r')) ++r;
        if (r < end_ && *r == ':') {
          p_ = r + 1;
          return std::string_view(start, size_t(q - start));
        }
      }
    }
    return object_key_general();
  }
  std::string_view object_key_general();
  std::string raw_string();
  // Appends the string at the current position (at its opening quotation
  // mark) to `out`.
  void raw_string_into(std::string& out);
  void literal(const char* word);
  // Scans a number token; sets `integer` when it has no fraction or exponent.
  std::string_view number_token(bool& integer, bool& negative);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  // One key buffer per depth (sized once, at the first key, so that a key
  // never moves while a member reads its value), and string_ref's text.
  std::vector<std::string> keys_;
  std::string scratch_;
};

// ----- records -----
// Reads an object whose known keys are `names`. `optional` has bit i set for
// each name that may be absent. `field(i)` reads the value of names[i].
// Unknown keys are skipped; a key twice or a required key missing fails.
template <class F>
void record(Reader& in, const char* what, std::initializer_list<const char*> names, uint64_t optional, F field) {
  uint64_t seen = 0;
  const char* const* list = names.begin();
  size_t n = names.size();
  in.object(what, [&](std::string_view key) {
    for (size_t i = 0; i < n; ++i) {
      if (key == list[i]) {
        if (seen & (uint64_t(1) << i)) in.fail("duplicate field `" + std::string(key) + "`");
        seen |= uint64_t(1) << i;
        field(i);
        return;
      }
    }
    in.skip();
  });
  for (size_t i = 0; i < n; ++i)
    if (!(seen & (uint64_t(1) << i)) && !(optional & (uint64_t(1) << i)))
      in.fail(std::string("missing field `") + list[i] + "`");
}

// A wrapped form: an object with the single key `vec`; `inner()` reads its
// value. Any other key fails.
template <class F>
void wrapped(Reader& in, const char* what, F inner) {
  bool seen = false;
  in.object(what, [&](std::string_view key) {
    if (key != "vec") in.fail("unknown field `" + std::string(key) + "`, expected `vec`");
    if (seen) in.fail("duplicate field `vec`");
    seen = true;
    inner();
  });
  if (!seen) in.fail("missing field `vec`");
}

// A choice: a bare name for an alternative without data, or an object with
// exactly one key. `alt(name, has_data)` reads the data when has_data is set
// and fails for an unknown name.
template <class F>
void choice(Reader& in, const char* what, F alt) {
  Reader::Kind k = in.peek();
  if (k == Reader::Kind::String) {
    const std::string name = in.string(what);
    alt(std::string_view(name), false);
    return;
  }
  if (k != Reader::Kind::Object) in.type_fail(what);
  size_t count = 0;
  in.object(what, [&](std::string_view key) {
    if (++count > 1) in.fail(std::string("invalid type: map, expected ") + what + " as a map with a single key");
    alt(key, true);
  });
  if (count == 0) in.fail(std::string("invalid type: map, expected ") + what + " as a map with a single key");
}

// A JSON array of exactly two elements, read by `first` and `second`.
template <class A, class B>
void pair_of(Reader& in, A first, B second) {
  size_t count = 0;
  const char* at = (in.peek(), in.pos());
  in.array("a tuple of 2 elements", [&] {
    if (count == 0) first();
    else if (count == 1) second();
    else in.fail("trailing characters in a tuple of 2 elements");
    ++count;
  });
  if (count != 2) in.fail_at(at, "invalid length " + std::to_string(count) + ", expected a tuple of 2 elements");
}

// Builds "unknown variant `x`, expected one of `a`, `b`".
std::string unknown_variant(std::string_view name, std::initializer_list<const char*> names);

}  // namespace zmls::doc
