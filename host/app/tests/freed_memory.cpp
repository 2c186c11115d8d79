/*
 * Replaces the global operator new and delete with versions built on malloc and free, so that a
 * block given to delete is searched for the marker before it is freed. watch() builds the marker's
 * three forms and then sets a flag; stop() clears the flag and returns the count. The forms are
 * plain globals that other threads read without a lock once the flag is set, so watch() must not
 * run while an earlier watch is still on.
 */
#include "freed_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zelvor::test::freed {
namespace {

constexpr std::size_t kMaxMarker = 64;
std::atomic<bool> g_on{false};
std::atomic<int> g_hits{0};
// Fixed arrays, so that setting up a watch allocates nothing through the operators replaced here.
unsigned char g_bytes[kMaxMarker];
unsigned char g_wide16[kMaxMarker * 2];
unsigned char g_wide32[kMaxMarker * 4];
std::size_t g_len = 0;

void check(const void* p, std::size_t n) noexcept {
  if (!p || !g_on.load(std::memory_order_acquire)) return;
  for (auto [pat, len] : {std::pair{g_bytes, g_len}, std::pair{g_wide16, g_len * 2},
                          std::pair{g_wide32, g_len * 4}}) {
    // The test of len keeps an empty marker from matching every block. A block counts once, even
    // when it holds several forms.
    if (len && n >= len && ::memmem(p, n, pat, len)) {
      g_hits.fetch_add(1);
      return;
    }
  }
}

void* allocate(std::size_t n) {
  // malloc(0) may return null, which would look like a failure, so an empty request takes one
  // byte.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t al) {
  std::size_t a = static_cast<std::size_t>(al);
  // Rounds the size up to a multiple of the alignment: 100 bytes at 64 give 163 / 64 * 64 = 128.
  std::size_t size = ((n ? n : 1) + a - 1) / a * a;
  void* p = std::aligned_alloc(a, size);
  if (!p) throw std::bad_alloc();
  return p;
}

void release(void* p, std::size_t n) noexcept {
  if (!p) return;
  // The search has to come before free, after which the block may no longer be read.
  check(p, n);
  std::free(p);
}

void release(void* p) noexcept {
  if (!p) return;
  // Without a size from the caller the whole usable block is searched, which can be longer than
  // what was requested.
  release(p, ::malloc_usable_size(p));
}

}  // namespace

void watch(std::string_view marker) {
  g_len = marker.size() < kMaxMarker ? marker.size() : kMaxMarker;
  // The gaps between the marker's bytes must be zero: "ab" becomes 61 00 62 00 in 16-bit units.
  std::memset(g_wide16, 0, sizeof g_wide16);
  std::memset(g_wide32, 0, sizeof g_wide32);
  for (std::size_t i = 0; i < g_len; ++i) {
    auto c = static_cast<unsigned char>(marker[i]);
    g_bytes[i] = c;
    g_wide16[i * 2] = c;  // little-endian units
    g_wide32[i * 4] = c;
  }
  g_hits = 0;
  // Set last, with release order: a thread that sees the flag through the acquire load in check()
  // also sees the finished patterns.
  g_on.store(true, std::memory_order_release);
}

int stop() {
  g_on.store(false, std::memory_order_release);
  return g_hits.load();
}

}  // namespace zelvor::test::freed

using zelvor::test::freed::allocate;
using zelvor::test::freed::allocate_aligned;
using zelvor::test::freed::release;

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t n) noexcept { release(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { release(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
// Memory from aligned_alloc goes back through plain free, so the alignment is not needed here.
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t n, std::align_val_t) noexcept { release(p, n); }
void operator delete[](void* p, std::size_t n, std::align_val_t) noexcept { release(p, n); }
