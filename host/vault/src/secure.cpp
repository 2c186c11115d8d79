/*
 * Provides the memory that holds secrets: a buffer with a single owner that is wiped before it is
 * freed, and a wipe for plain memory. Buffers come from libsodium's guarded allocator or, when
 * that fails, from malloc; guarded_ remembers which, since each kind must be released its own way.
 */
#include <zelvor/vault/secure.hpp>

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zelvor::vault {

void ensure_sodium() {
  // The outcome is kept, so after a failed first try each later call throws without trying again.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  if (!ok) throw VaultError("the cryptography library could not be initialised");
}

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

SecretBuffer::SecretBuffer(std::size_t size) {
  ensure_sodium();
  // One byte stands in for size 0, so data_ is not null even then.
  const std::size_t alloc = size == 0 ? 1 : size;
  void* p = sodium_malloc(alloc);
  if (p != nullptr) {
    guarded_ = true;
  } else {
    p = std::malloc(alloc);
    if (p == nullptr) throw std::bad_alloc();
    sodium_mlock(p, alloc);
  }
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
  capacity_ = alloc;
  std::memset(data_, 0, alloc);
}

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes) : SecretBuffer(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBuffer::~SecretBuffer() { release(); }

SecretBuffer::SecretBuffer(SecretBuffer&& o) noexcept
    : data_(o.data_), size_(o.size_), capacity_(o.capacity_), guarded_(o.guarded_) {
  o.data_ = nullptr;
  o.size_ = o.capacity_ = 0;
  o.guarded_ = false;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = o.data_;
    size_ = o.size_;
    capacity_ = o.capacity_;
    guarded_ = o.guarded_;
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
    o.guarded_ = false;
  }
  return *this;
}

// Call shrink before this, not after: it writes to the tail it cuts off.
void SecretBuffer::make_readonly() noexcept {
  if (guarded_ && data_ != nullptr) sodium_mprotect_readonly(data_);
}

void SecretBuffer::shrink(std::size_t size) noexcept {
  if (size < size_) {
    wipe(data_ + size, size_ - size);
    size_ = size;
  }
}

void SecretBuffer::release() noexcept {
  if (data_ == nullptr) return;
  if (guarded_) {
    sodium_free(data_);  // wipes, unlocks and frees
  } else {
    // Uses the capacity, as shrink may have lowered size_.
    sodium_memzero(data_, capacity_);
    sodium_munlock(data_, capacity_);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  guarded_ = false;
}

}  // namespace zelvor::vault
