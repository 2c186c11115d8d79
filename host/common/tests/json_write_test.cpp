/*
 * Checks the JSON helpers against tables of exact texts and, for floats, against a long run of
 * pseudo-random values. The tables pin down the spelling at the edges of each rule, while the
 * random run checks reading back and the choice of notation, which need no expected text.
 */
#include "zelvor/common/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace zj = zelvor::json;

namespace {

struct StrCase {
  std::string in;
  std::string out;
};

TEST(JsonWriteString, EscapesExactlyTheRequiredCharacters) {
  // The NUL case gives its length explicitly, since a plain literal would end at the zero byte and
  // test an empty string.
  const StrCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"/ and \x7f", "\"/ and \x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x94\x92", "\"caf\xc3\xa9 \xf0\x9f\x94\x92\""},
      {"q\"\\\n\x01", R"("q\"\\\n\u0001")"},
  };
  for (const auto& c : cases) {
    // The leading bracket shows that append_string keeps the text already in the buffer.
    std::string out = "[";
    zj::append_string(out, c.in);
    EXPECT_EQ(out, "[" + c.out) << "input bytes: " << c.in.size();
    EXPECT_EQ(zj::quote(c.in), c.out);
  }
}

struct F64Case {
  double in;
  const char* out;
};

TEST(JsonWriteF64, PlainAndExponentForms) {
  const F64Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1700000000000.0, "1700000000000.0"},
      {1700000000123.5, "1700000000123.5"},
      {123456.789, "123456.789"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {9.9e-6, "9.9e-6"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.2345e20, "1.2345e+20"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    zj::append_f64(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Whatever the value, the text reads back as the same double and follows the
// notation rule for its magnitude.
TEST(JsonWriteF64, RoundTripsAndPicksNotationByMagnitude) {
  // The engine's sequence is fixed by the C++ standard, so this seed gives the same values on each
  // run and a failure can be repeated.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // These are written as null, which strtod can't read back.
    if (!std::isfinite(v)) continue;
    // Random bit patterns mostly have huge or tiny exponents, so every fourth value is built to
    // reach plain notation. The shift by 11 leaves 53 bits, which a double holds exactly, and
    // ldexp then divides by 2^0 to 2^59; the result stays below 2^53, about 9.007e15.
    if (i % 4 == 0) v = std::ldexp(static_cast<double>(bits >> 11), -(int)(bits % 60));  // near 1e-5 .. 1e16
    std::string out;
    zj::append_f64(out, v);
    // This comparison takes -0.0 and 0.0 as equal; the sign of zero is checked by the table test
    // above.
    ASSERT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
    const double mag = std::fabs(v);
    const bool plain = mag == 0.0 || (mag >= 1e-5 && mag < 1e16);
    ASSERT_EQ(out.find('e') == std::string::npos, plain) << out;
    if (plain) {
      ASSERT_NE(out.find('.'), std::string::npos) << out;
    }
  }
}

TEST(JsonWriteScalars, IntegersBooleansNull) {
  const std::pair<std::int64_t, const char*> ints[] = {
      {0, "0"},
      {-1, "-1"},
      {21000, "21000"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [v, text] : ints) {
    std::string out;
    zj::append_i64(out, v);
    EXPECT_EQ(out, text);
  }
  // All three go into one string to show that each call appends.
  std::string out;
  zj::append_bool(out, true);
  out += ',';
  zj::append_bool(out, false);
  out += ',';
  zj::append_null(out);
  EXPECT_EQ(out, "true,false,null");
}

}  // namespace
