// scrypt (RFC 7914) for the vault's files, both for opening them and for the
// headers made ahead of them. A run can be stopped from another thread, so
// that exit and a change of password never wait for one.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace zelvor::vault {

// Derives `out` from `passphrase` and `salt` with N = 2^log_n and the given
// r and p. Polls `*cancel` (when given) every few milliseconds and returns
// false as soon as it is true, with `out` wiped; true when `out` holds the
// key. Working memory (128 * r * N bytes) is wiped before it is freed.
// Throws VaultError when the parameters are out of range or the memory
// cannot be had.
bool scrypt(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt, unsigned log_n,
            std::uint32_t r, std::uint32_t p, std::span<std::uint8_t> out,
            const std::atomic<bool>* cancel = nullptr);

}  // namespace zelvor::vault
