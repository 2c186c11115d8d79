/*
 * Converts between bytes, hex and text, unwraps engine results for the tests, and swaps the shared
 * clock and console hooks while a guard object lives. Each guard puts back what it found, so
 * nested guards must end in reverse order.
 */
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "crypto.h"
#include "engine.h"

namespace zmls::test {

inline Bytes hex(const std::string& h) {
  Bytes out;
  // An odd last digit is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

inline Bytes id_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Holds the platform clock at a given second for the life of the object.
class FixedClock {
 public:
  explicit FixedClock(uint64_t seconds) : saved_(platform().now_ms) {
    // The last millisecond of the second: dividing by 1000 still gives `seconds`, rounding would
    // not.
    platform().now_ms = [seconds] { return seconds * 1000 + 999; };
  }
  ~FixedClock() { platform().now_ms = saved_; }

 private:
  std::function<uint64_t()> saved_;
};

// Keeps diagnostic lines out of the test output.
class QuietConsole {
 public:
  QuietConsole() : saved_(console()) {
    console().log = [](const std::string&) {};
    console().error = [](const std::string&) {};
  }
  ~QuietConsole() { console() = saved_; }

 private:
  Console saved_;
};

// The expectations are not fatal: on a failure the caller gets "" and the test goes on.
inline std::string must(const MlsResult& r) {
  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_FALSE(r.error.has_value());
  return r.data.value_or("");
}

inline std::string must_fail(const MlsResult& r) {
  EXPECT_FALSE(r.success) << r.data.value_or("");
  EXPECT_FALSE(r.data.has_value());
  return r.error.value_or("");
}

}  // namespace zmls::test
