#include "page_json.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace zelvor::shell {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two passes over the text: the first checks it and counts the members of
// every array and object (in the order they open); the second builds the
// value with each container, and each text, reserved at its final size.
class Reader {
 public:
  Reader(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  std::optional<Json> read() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") s_.remove_prefix(3);
    building_ = false;
    pos_ = 0;
    skip_ws();
    if (!value(0)) return std::nullopt;
    skip_ws();
    if (pos_ != s_.size()) return std::nullopt;

    building_ = true;
    pos_ = 0;
    next_count_ = 0;
    next_length_ = 0;
    Json out;
    skip_ws();
    if (!value(0, &out)) return std::nullopt;  // cannot fail after the check
    return out;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A value at nesting `depth` (the number of containers around it).
  bool value(int depth, Json* out = nullptr) {
    if (at_end()) return false;
    switch (peek()) {
      case '{': return object(depth + 1, out);
      case '[': return array(depth + 1, out);
      case '"': {
        if (!building_) return string(nullptr);
        std::string text;
        if (!string(&text)) return false;
        *out = Json(std::move(text));
        wipe_string(text);  // a short text stays behind in the moved-from object
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        if (out) *out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        if (out) *out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        if (out) *out = nullptr;
        return true;
      default: return number(out);
    }
  }

  // Takes the bracket that opens a container. In the checking pass it opens
  // the container's count at `*slot`; in the building pass it makes the
  // container in `*out`, reserved for the members counted, and gives it.
  template <class C>
  C* open(Json* out, std::size_t* slot) {
    ++pos_;  // '{' or '['
    if (!building_) {
      *slot = counts_.size();
      counts_.push_back(0);
      return nullptr;
    }
    if constexpr (std::is_same_v<C, Json::object_t>) {
      *out = Json::object();
    } else {
      *out = Json::array();
    }
    C* c = &out->get_ref<C&>();
    c->reserve(counts_[next_count_++]);
    return c;
  }

  // Takes `close` when it follows at once: an empty container.
  bool closes_at_once(char close) {
    skip_ws();
    if (!at_end() && peek() == close) {
      ++pos_;
      return true;
    }
    return false;
  }

  // After a member: true at the ',' before another or at `close` (then
  // `*closed`), false at anything else.
  bool after_member(char close, bool* closed) {
    skip_ws();
    if (at_end()) return false;
    if (peek() == ',') {
      ++pos_;
      return true;
    }
    if (peek() != close) return false;
    ++pos_;
    *closed = true;
    return true;
  }

  bool object(int depth, Json* out) {
    if (depth > max_depth_) return false;
    std::size_t slot = 0;
    Json::object_t* obj = open<Json::object_t>(out, &slot);
    if (closes_at_once('}')) return true;
    for (bool closed = false; !closed;) {
      skip_ws();
      if (at_end() || peek() != '"') return false;
      std::string key;
      if (!string(building_ ? &key : nullptr)) return false;
      skip_ws();
      if (at_end() || peek() != ':') return false;
      ++pos_;
      skip_ws();
      if (building_) {
        Json member;
        if (!value(depth, &member)) return false;
        // A repeated name: the last value counts, at the place of the first.
        auto it = obj->find(key);
        if (it != obj->end()) {
          wipe_json(it->second);
          it->second = std::move(member);
        } else {
          obj->emplace(std::move(key), std::move(member));
        }
      } else {
        if (!value(depth)) return false;
        ++counts_[slot];
      }
      if (!after_member('}', &closed)) return false;
    }
    return true;
  }

  bool array(int depth, Json* out) {
    if (depth > max_depth_) return false;
    std::size_t slot = 0;
    Json::array_t* arr = open<Json::array_t>(out, &slot);
    if (closes_at_once(']')) return true;
    for (bool closed = false; !closed;) {
      skip_ws();
      if (building_) {
        arr->emplace_back();
        if (!value(depth, &arr->back())) return false;
      } else {
        if (!value(depth)) return false;
        ++counts_[slot];
      }
      if (!after_member(']', &closed)) return false;
    }
    return true;
  }

  // Four hex digits at `at`, or -1.
  int hex4(std::size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      int d = hex_value(s_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  static void put_utf8(std::string* out, std::uint32_t cp) {
    if (!out) return;
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length in bytes of the well-formed UTF-8 sequence at `at`; 0 when it is
  // none. `surrogate` is set for the three bytes of an encoded surrogate
  // (U+D800 to U+DFFF), which UTF-8 does not allow and which read as U+FFFD.
  std::size_t utf8_sequence(std::size_t at, bool& surrogate) const {
    surrogate = false;
    auto byte = [&](std::size_t i) -> int {
      return at + i < s_.size() ? static_cast<unsigned char>(s_[at + i]) : -1;
    };
    auto cont = [&](std::size_t i, int lo = 0x80, int hi = 0xBF) {
      int b = byte(i);
      return b >= lo && b <= hi;
    };
    int b0 = byte(0);
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xED) {
      if (!cont(1) || !cont(2)) return 0;
      surrogate = byte(1) >= 0xA0;
      return 3;
    }
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // A string at pos_ (on its opening quote). The checking pass notes its
  // length; the building pass writes its text to `out`, reserved first at
  // that length.
  bool string(std::string* out) {
    if (!building_) {
      std::size_t length = 0;
      if (!scan_string(nullptr, &length)) return false;
      lengths_.push_back(length);
      return true;
    }
    if (out) out->reserve(lengths_[next_length_]);
    ++next_length_;
    return scan_string(out, nullptr);
  }

  bool scan_string(std::string* out, std::size_t* length) {
    std::size_t n = 0;
    auto put = [&](std::string_view bytes) {
      n += bytes.size();
      if (out) out->append(bytes);
    };
    auto put_cp = [&](std::uint32_t cp) {
      n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      put_utf8(out, cp);
    };
    ++pos_;  // '"'
    for (;;) {
      if (at_end()) return false;
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        if (length) *length = n;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return false;
        char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case '"': put("\""); break;
          case '\\': put("\\"); break;
          case '/': put("/"); break;
          case 'b': put("\b"); break;
          case 'f': put("\f"); break;
          case 'n': put("\n"); break;
          case 'r': put("\r"); break;
          case 't': put("\t"); break;
          case 'u': {
            int u = hex4(pos_);
            if (u < 0) return false;
            pos_ += 4;
            if (u >= 0xD800 && u <= 0xDBFF) {
              // A high surrogate pairs with a low one written right after it.
              int low = -1;
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') low = hex4(pos_ + 2);
              if (low >= 0xDC00 && low <= 0xDFFF) {
                pos_ += 6;
                put_cp(0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) +
                       (static_cast<std::uint32_t>(low) - 0xDC00));
              } else {
                put(kReplacement);
              }
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
              put(kReplacement);
            } else {
              put_cp(static_cast<std::uint32_t>(u));
            }
            break;
          }
          default: return false;
        }
        continue;
      }
      if (c < 0x80) {
        // A run of plain characters goes in one piece (a base64 text of
        // megabytes is nothing else).
        std::size_t end = pos_ + 1;
        while (end < s_.size()) {
          auto d = static_cast<unsigned char>(s_[end]);
          if (d >= 0x80 || d < 0x20 || d == '"' || d == '\\') break;
          ++end;
        }
        put(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      bool surrogate = false;
      std::size_t len = utf8_sequence(pos_, surrogate);
      if (len == 0) return false;
      put(surrogate ? std::string_view(kReplacement) : s_.substr(pos_, len));
      pos_ += len;
    }
  }

  // A number at pos_: an unsigned integer without a sign, a signed one with
  // it, a float with a fraction or exponent or when the integer does not
  // fit; a float beyond the range of a double is refused.
  bool number(Json* out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (!at_end() && peek() == '-') {
      negative = true;
      ++pos_;
    }
    auto digits = [&] {
      std::size_t from = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ - from;
    };
    if (at_end()) return false;
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return false;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (digits() == 0) return false;
      is_float = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (digits() == 0) return false;
      is_float = true;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          if (out) *out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          if (out) *out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Out of range one way or the other: strtod (in the C locale, whatever
      // the program's) tells an underflow (a value near zero, kept) from an
      // overflow (refused).
      static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
      if (!c_locale) return false;
      std::string copy(first, last);
      d = ::strtod_l(copy.c_str(), nullptr, c_locale);
      wipe_string(copy);
    } else if (r.ec != std::errc() || r.ptr != last) {
      return false;
    }
    if (!std::isfinite(d)) return false;
    if (out) *out = d;
    return true;
  }

  std::string_view s_;
  int max_depth_;
  bool building_ = false;
  std::size_t pos_ = 0;
  std::vector<std::size_t> counts_;
  std::size_t next_count_ = 0;
  std::vector<std::size_t> lengths_;  // of every string, in the order read
  std::size_t next_length_ = 0;
};

}  // namespace

std::optional<Json> read_page_json(std::string_view text, int max_depth) {
  return Reader(text, max_depth).read();
}

}  // namespace zelvor::shell
