// Checks shared by the fuzz targets over the host's page readers: what a
// reader accepted must be well formed and must read back the same after the
// host's own writers wrote it.
#pragma once

#include <zelvor/shell/app.hpp>

#include "page_json.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::fuzz {

using shell::Json;

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// Whether `s` is well-formed UTF-8 without encoded surrogates.
inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    if (i + k >= s.size()) return false;
    const unsigned b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  while (i < s.size()) {
    const unsigned b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (b < 0x80) n = 1;
    else if (b >= 0xC2 && b <= 0xDF) n = cont(1) ? 2 : 0;
    else if (b == 0xE0) n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    else if (b == 0xED) n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    else if (b >= 0xE1 && b <= 0xEF) n = cont(1) && cont(2) ? 3 : 0;
    else if (b == 0xF0) n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    else if (b >= 0xF1 && b <= 0xF3) n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    else if (b == 0xF4) n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Nesting depth of arrays and objects, without recursion.
inline int depth_of(const Json& root) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *j) todo.push_back({&child, d + 1});
  }
  return deepest;
}

// Every text of a value the page reader gave (keys included) is valid UTF-8.
inline void check_texts(const Json& root) {
  std::vector<const Json*> todo{&root};
  while (!todo.empty()) {
    const Json* j = todo.back();
    todo.pop_back();
    if (j->is_string()) check(valid_utf8(j->get_ref<const std::string&>()), "a text read is not UTF-8");
    if (j->is_object())
      for (const auto& [k, v] : j->items()) check(valid_utf8(k), "a key read is not UTF-8");
    if (j->is_structured())
      for (const auto& child : *j) todo.push_back(&child);
  }
}

// A value the page reader accepted: its texts are UTF-8, and its JSON text
// (strict writer) reads back as the same value.
inline void check_read_value(const Json& v) {
  check_texts(v);
  if (depth_of(v) > shell::kMaxPageJsonDepth) fail("a value deeper than the limit was read");
  std::string text;
  try {
    text = v.dump();
  } catch (const std::exception&) {
    fail("a value read cannot be written");
  }
  auto again = shell::read_page_json(text);
  check(again.has_value(), "the written value does not read back");
  check(*again == v, "the written value reads back different");
}

}  // namespace zelvor::fuzz
