/*
 * Adds JSON values to the end of a string the caller owns, leaving what is already there, so an
 * answer can be built up piece by piece. Texts are copied in stretches between the characters that
 * need escaping. Floats take their shortest digits from std::to_chars and are laid out again from
 * the digit string and the decimal exponent, which the integer helper writes.
 */
#include "zelvor/common/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace zelvor::json {

void append_string(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + utf8.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the current stretch of unescaped bytes
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default:
        // Here continue goes on with the for loop, so an ordinary byte stays in the current run
        // and only bytes to be escaped reach the flush below.
        if (c >= 0x20) continue;
    }
    out.append(utf8.data() + run, i - run);
    run = i + 1;
    if (esc != nullptr) {
      out.append(esc);
    } else {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
  out.append(utf8.data() + run, utf8.size() - run);
  out.push_back('"');
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Zero must leave here, because the magnitude test below would send it to exponent form.
  if (v == 0.0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits, in scientific form: [-]d[.ddd]e(+|-)xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto epos = sci.find('e');
  std::string digits;
  digits.reserve(20);
  for (char ch : sci.substr(0, epos)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exp = 0;
  {
    std::string_view es = sci.substr(epos + 1);
    const bool eneg = es.front() == '-';
    es.remove_prefix(1);  // to_chars always writes the sign
    std::from_chars(es.data(), es.data() + es.size(), exp);
    if (eneg) exp = -exp;
  }

  if (negative) out.push_back('-');
  const double mag = std::fabs(v);
  if (mag >= 1e-5 && mag < 1e16) {
    const int n = static_cast<int>(digits.size());
    if (exp >= 0) {
      if (n <= exp + 1) {
        // 1700000000000.0 has the digits 17 and exponent 12, so 11 zeros follow before the ".0".
        out.append(digits);
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out.append(".0");
      } else {
        // 123456.789 has exponent 5, so the point goes after the first 6 digits.
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exp + 1));
      }
    } else {
      out.append("0.");
      // 1.25e-5 has exponent -5, so four zeros and then 125 give 0.0000125.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits);
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  append_i64(out, std::abs(exp));
}

void append_i64(std::string& out, std::int64_t v) {
  // The longest value, the minimum of int64_t, takes 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

void append_null(std::string& out) { out.append("null"); }

std::string quote(std::string_view utf8) {
  std::string out;
  append_string(out, utf8);
  return out;
}

}  // namespace zelvor::json
