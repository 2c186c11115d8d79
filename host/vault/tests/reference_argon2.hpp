// The vault key derived again with libargon2 itself rather than the vault's
// own code: Argon2id v1.3, 19456 KiB, two passes, one lane, 32 bytes.
#pragma once

#include <argon2.h>

#include <cstdint>
#include <span>
#include <string>

namespace zelvor::vault::test {

inline bool reference_key(std::string password, std::span<const std::uint8_t> salt, std::uint8_t (&out)[32]) {
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = 32;
  ctx.pwd = reinterpret_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = 2;
  ctx.m_cost = 19456;
  ctx.lanes = ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
}

}  // namespace zelvor::vault::test
