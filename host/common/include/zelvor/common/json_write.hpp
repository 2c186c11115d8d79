// Compact JSON text for host command results. Every host command writes its
// result with these helpers so that texts, integers and floats look the same
// in every answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvor::json {

// Appends `utf8` as a JSON string: '"' and '\\' get a backslash; U+0008,
// U+0009, U+000A, U+000C and U+000D become \b \t \n \f \r; any other
// character below U+0020 becomes \u00xx (lower-case hex). Everything else,
// '/' and U+007F included, is copied unchanged.
void append_string(std::string& out, std::string_view utf8);

// Appends a 64-bit float as the shortest text that reads back as the same
// value. Magnitudes in [1e-5, 1e16) and zero use plain notation, whole
// numbers with ".0" (1700000000000.0, 0.0); others use d.ddde+NN / d.ddde-NN
// without padding of the exponent (1e+16, 1.5e-7). NaN and infinities are
// written as null.
void append_f64(std::string& out, double v);

// Appends the decimal digits of `v`, with '-' when negative.
void append_i64(std::string& out, std::int64_t v);

void append_bool(std::string& out, bool v);
void append_null(std::string& out);

// append_string into a new string.
std::string quote(std::string_view utf8);

}  // namespace zelvor::json
