// Memory for keys and decoded vault contents: guarded allocations that are
// locked in RAM and wiped on release, and a wiping allocator for containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvor::vault {

// Raised for every failure of the vault's files and formats; the text is
// safe to show (it never holds keys, passwords or record values).
class VaultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Initialises libsodium once; throws VaultError when it cannot.
void ensure_sodium();

// Overwrites memory in a way the compiler cannot drop.
void wipe(void* p, std::size_t n) noexcept;

// Allocator that wipes memory before returning it.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A fixed-size secret buffer from libsodium's guarded heap (guard pages,
// locked in RAM, wiped when freed). Falls back to wiped ordinary memory when
// guarded memory cannot be had for a large buffer.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size);
  SecretBuffer(std::span<const std::uint8_t> bytes);
  ~SecretBuffer();
  SecretBuffer(SecretBuffer&& o) noexcept;
  SecretBuffer& operator=(SecretBuffer&& o) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  // Makes the buffer read-only (guarded buffers only).
  void make_readonly() noexcept;
  // Shortens the visible size (the tail is wiped).
  void shrink(std::size_t size) noexcept;

 private:
  void release() noexcept;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool guarded_ = false;
};

}  // namespace zelvor::vault
