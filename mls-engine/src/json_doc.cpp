#include "json_doc.h"

#include <cstring>

namespace zmls::doc {

namespace {
const char* kHex = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at p, or 0.
size_t utf8_seq(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp, min;
  if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (size_t(end - p) < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string DocError::description() const {
  std::string out = "Error(";
  put_string(out, message_);
  out += ", line: " + std::to_string(line_) + ", column: " + std::to_string(column_) + ")";
  return out;
}

void encode_fail(const std::string& message) { throw DocError(message, 0, 0); }

// ----- writing -----
void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void put_uint(std::string& out, uint64_t v) {
  char buf[24];
  size_t i = sizeof buf;
  do {
    buf[--i] = char('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(buf + i, sizeof buf - i);
}

void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void put_bytes(std::string& out, const uint8_t* p, size_t n) {
  // Written through a pointer: at most three digits and a comma per byte.
  size_t start = out.size();
  out.resize(start + 2 + n * 4);
  char* w = out.data() + start;
  *w++ = '[';
  for (size_t i = 0; i < n; ++i) {
    if (i) *w++ = ',';
    unsigned v = p[i];
    if (v >= 100) {
      *w++ = char('0' + v / 100);
      *w++ = char('0' + v / 10 % 10);
    } else if (v >= 10) {
      *w++ = char('0' + v / 10);
    }
    *w++ = char('0' + v % 10);
  }
  *w++ = ']';
  out.resize(size_t(w - out.data()));
}

bool valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p < end) {
    size_t n = utf8_seq(p, end);
    if (!n) return false;
    p += n;
  }
  return true;
}

std::string unknown_variant(std::string_view name, std::initializer_list<const char*> names) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected ";
  if (names.size() == 1) return out + "`" + *names.begin() + "`";
  out += "one of ";
  bool first = true;
  for (const char* n : names) {
    if (!first) out += ", ";
    first = false;
    out += "`";
    out += n;
    out += "`";
  }
  return out;
}

// ----- reading -----
void Reader::fail_at(const char* at, const std::string& message) const {
  if (at > end_) at = end_;
  size_t line = 1, column = 0;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  // The column names the character at which the fault was met.
  if (at < end_) ++column;
  throw DocError(message, line, column);
}

void Reader::literal(const char* word) {
  size_t n = std::strlen(word);
  for (size_t i = 0; i < n; ++i) {
    if (p_ + i >= end_) fail_at(end_, "EOF while parsing a value");
    if (p_[i] != word[i]) fail_at(p_ + i, "expected ident");
  }
  p_ += n;
}

std::string_view Reader::number_token(bool& integer, bool& negative) {
  const char* start = p_;
  integer = true;
  negative = false;
  if (p_ < end_ && *p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) fail("EOF while parsing a value");
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') fail("invalid number");
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    fail("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  return std::string_view(start, size_t(p_ - start));
}

std::string Reader::describe_next() {
  const char* save = p_;
  std::string d;
  try {
    switch (peek()) {
      case Kind::Null:
        literal("null");
        d = "null";
        break;
      case Kind::Bool: {
        bool t = *p_ == 't';
        literal(t ? "true" : "false");
        d = std::string("boolean `") + (t ? "true" : "false") + "`";
        break;
      }
      case Kind::String: {
        std::string s = raw_string();
        d = "string ";
        put_string(d, s);
        break;
      }
      case Kind::Number: {
        bool integer, negative;
        std::string_view t = number_token(integer, negative);
        d = std::string(integer ? "integer `" : "floating point `") + std::string(t) + "`";
        break;
      }
      case Kind::Array: d = "sequence"; break;
      case Kind::Object: d = "map"; break;
      default: d = "";
    }
  } catch (const DocError&) {
    d = "";
  }
  p_ = save;
  return d;
}

void Reader::type_fail(const char* expected) {
  Kind k = peek();
  if (k == Kind::End) fail("EOF while parsing a value");
  if (k == Kind::Invalid) fail("expected value");
  const char* at = p_;
  std::string found = describe_next();
  if (found.empty()) {
    // A malformed token: let the reader name the syntax fault.
    skip();
    fail_at(at, "expected value");
  }
  fail_at(at, "invalid type: " + found + ", expected " + expected);
}

bool Reader::boolean(const char* expected) {
  if (peek() != Kind::Bool) type_fail(expected);
  if (*p_ == 't') {
    literal("true");
    return true;
  }
  literal("false");
  return false;
}

uint64_t Reader::uint_general(uint64_t max, const char* expected) {
  if (peek() != Kind::Number) type_fail(expected);
  const char* at = p_;
  bool integer, negative;
  std::string_view t = number_token(integer, negative);
  if (!integer) fail_at(at, "invalid type: floating point `" + std::string(t) + "`, expected " + expected);
  if (negative) {
    bool zero = t == "-0";
    if (!zero) fail_at(at, "invalid value: integer `" + std::string(t) + "`, expected " + expected);
    return 0;
  }
  uint64_t v = 0;
  for (char c : t) {
    uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) fail_at(at, "invalid value: integer `" + std::string(t) + "`, expected " + expected);
    v = v * 10 + d;
  }
  if (v > max) fail_at(at, "invalid value: integer `" + std::string(t) + "`, expected " + expected);
  return v;
}

std::string Reader::raw_string() {
  // Most strings are one run of characters that stand for themselves, made
  // into the answer at once.
  const char* start = p_ + 1;
  const char* q = start;
  while (q < end_) {
    unsigned char c = static_cast<unsigned char>(*q);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++q;
      continue;
    }
    break;
  }
  if (q < end_ && *q == '"') {
    p_ = q + 1;
    return std::string(start, size_t(q - start));
  }
  std::string out;
  raw_string_into(out);
  return out;
}

void Reader::raw_string_into(std::string& out) {
  // At the opening quotation mark.
  ++p_;
  for (;;) {
    // A run of characters that stand for themselves, copied at once: the
    // string grows once per run, not once per character.
    const char* run = p_;
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        size_t n = utf8_seq(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
        if (n) {
          p_ += n;
          continue;
        }
      }
      break;
    }
    if (p_ != run) out.append(run, size_t(p_ - run));
    // What ends a run: the end of the text, the closing quotation mark, an
    // escape, a control character or a malformed UTF-8 sequence.
    if (p_ == end_) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c == '\\') {
      ++p_;
      if (p_ == end_) fail("EOF while parsing a string");
      char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hex4 = [&]() -> uint32_t {
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
              if (p_ == end_) fail("EOF while parsing a string");
              int h = hex_value(*p_);
              if (h < 0) fail("invalid escape");
              v = (v << 4) | uint32_t(h);
              ++p_;
            }
            return v;
          };
          uint32_t cp = hex4();
          if (cp >= 0xdc00 && cp <= 0xdfff) fail("lone leading surrogate in hex escape");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("unexpected end of hex escape");
            p_ += 2;
            uint32_t lo = hex4();
            if (lo < 0xdc00 || lo > 0xdfff) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          put_utf8(out, cp);
          break;
        }
        default: fail_at(p_ - 1, "invalid escape");
      }
      continue;
    }
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    fail("invalid unicode code point");
  }
}

std::string Reader::string(const char* expected) {
  if (peek() != Kind::String) type_fail(expected);
  return raw_string();
}

const std::string& Reader::string_ref(const char* expected) {
  if (peek() != Kind::String) type_fail(expected);
  scratch_.clear();
  raw_string_into(scratch_);
  return scratch_;
}

// Elements written plainly (one to three digits without a leading zero, at
// most 255, then a comma or the closing bracket, whitespace allowed between)
// are read in runs into `run`, at most `cap` of them, without a call: the
// answer is how many. `closed` tells that the run ended with the closing
// bracket (consumed), `after_element` that it stopped right after an
// element that is not followed by a comma and another element or by the
// closing bracket; otherwise it stopped at the start of an element that is
// not plain, or after `cap` elements.
size_t Reader::scan_bytes(uint8_t* run, size_t cap, bool& closed, bool& after_element) {
  size_t k = 0;
  closed = false;
  after_element = false;
  // The writer's own form first: digits, then a comma and the next digit or
  // the closing bracket, no whitespace. An element is taken here only when
  // it and what follows it are of that form; at anything else the loop below
  // reads on from the start of that element.
  {
    const char* q = p_;
    while (k < cap && end_ - q >= 5) {
      const unsigned d0 = unsigned(static_cast<unsigned char>(q[0])) - '0';
      const unsigned d1 = unsigned(static_cast<unsigned char>(q[1])) - '0';
      unsigned v;
      const char* t;
      if (d0 > 9) break;
      if (d1 > 9) {
        v = d0;
        t = q + 1;
      } else {
        const unsigned d2 = unsigned(static_cast<unsigned char>(q[2])) - '0';
        if (d0 == 0) break;
        if (d2 > 9) {
          v = d0 * 10 + d1;
          t = q + 2;
        } else {
          v = d0 * 100 + d1 * 10 + d2;
          if (v > 255 || unsigned(static_cast<unsigned char>(q[3])) - '0' <= 9) break;
          t = q + 3;
        }
      }
      if (*t == ',') {
        if (unsigned(static_cast<unsigned char>(t[1])) - '0' > 9) break;
        run[k++] = uint8_t(v);
        q = t + 1;
        continue;
      }
      if (*t != ']') break;
      run[k++] = uint8_t(v);
      p_ = t + 1;
      --depth_;
      closed = true;
      return k;
    }
    p_ = q;
  }
  while (k < cap) {
    const char* q = p_;
    while (q < end_ && (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')) ++q;
    const char* first = q;
    unsigned v = 0;
    size_t digits = 0;
    while (q < end_ && *q >= '0' && *q <= '9' && digits < 4) {
      v = v * 10 + unsigned(*q - '0');
      ++q;
      ++digits;
    }
    if (!(digits >= 1 && digits <= 3 && v <= 255 && !(digits > 1 && *first == '0') && q < end_ &&
          (*q == ',' || *q == ']' || *q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')))
      break;
    run[k++] = uint8_t(v);
    const char* r = q;
    while (r < end_ && (*r == ' ' || *r == '\t' || *r == '\n' || *r == '\r')) ++r;
    if (r < end_ && *r == ']') {
      p_ = r + 1;
      --depth_;
      closed = true;
      break;
    }
    if (r < end_ && *r == ',') {
      const char* next = r + 1;
      while (next < end_ && (*next == ' ' || *next == '\t' || *next == '\n' || *next == '\r')) ++next;
      if (next < end_ && *next != ']') {
        p_ = next;
        continue;
      }
    }
    p_ = q;
    after_element = true;
    break;
  }
  return k;
}

Bytes Reader::bytes(const char* expected) {
  open(Kind::Array, expected);
  if (close_first(']')) return Bytes();
  // The first element that is not plain, and whatever follows an element
  // that is not a comma before another element or the closing bracket, is
  // read the general way, from exactly where the run stopped.
  uint8_t run[1024];
  bool closed, after_element;
  size_t k = scan_bytes(run, sizeof run, closed, after_element);
  if (closed) return Bytes(run, run + k);
  Bytes out(run, run + k);
  for (;;) {
    if (!after_element) {
      // Unless the run only filled `run`, an element to read the general way.
      if (k != sizeof run) {
        ws();
        out.push_back(uint8_t(uint(255, "u8")));
        if (!next_in(']')) return out;
      }
    } else if (!next_in(']')) {
      return out;
    }
    k = scan_bytes(run, sizeof run, closed, after_element);
    out.insert(out.end(), run, run + k);
    if (closed) return out;
  }
}

Bytes Reader::fixed_bytes(size_t n, const char* expected) {
  const char* at = (ws(), p_);
  Bytes b = bytes(expected);
  if (b.size() != n)
    fail_at(at, "invalid length " + std::to_string(b.size()) + ", expected an array of length " + std::to_string(n));
  return b;
}

void Reader::fail_depth() const { fail("recursion limit exceeded"); }

void Reader::fail_next_in(char close) const {
  const bool list = close == ']';
  if (p_ == end_) fail(list ? "EOF while parsing a list" : "EOF while parsing an object");
  // At the closing bracket only right after a comma.
  if (*p_ == close) fail("trailing comma");
  fail(list ? "expected `,` or `]`" : "expected `,` or `}`");
}

std::string_view Reader::object_key_general() {
  ws();
  if (p_ == end_) fail("EOF while parsing an object");
  if (*p_ != '"') fail("key must be a string");
  if (keys_.empty()) keys_.resize(size_t(kMaxDepth) + 1);
  std::string& key = keys_[size_t(depth_)];
  key.clear();
  raw_string_into(key);
  ws();
  if (p_ == end_) fail("EOF while parsing an object");
  if (*p_ != ':') fail("expected `:`");
  ++p_;
  return key;
}

void Reader::skip() {
  switch (peek()) {
    case Kind::Null: literal("null"); return;
    case Kind::Bool:
      if (*p_ == 't') literal("true");
      else literal("false");
      return;
    case Kind::Number: {
      bool integer, negative;
      number_token(integer, negative);
      return;
    }
    case Kind::String: raw_string(); return;
    case Kind::Array:
      array("any value", [&] { skip(); });
      return;
    case Kind::Object:
      object("any value", [&](std::string_view) { skip(); });
      return;
    case Kind::End: fail("EOF while parsing a value");
    case Kind::Invalid: fail("expected value");
  }
}

void Reader::finish() {
  ws();
  if (p_ != end_) fail("trailing characters");
}

}  // namespace zmls::doc
