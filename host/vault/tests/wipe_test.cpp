// Record values answered to the page leave no readable copy in memory that
// the vault frees: every block freed on the vault's threads while a record is
// read is searched for the answer's text. (A binary of its own: it replaces
// the global allocation functions.)
#include <zelvor/vault/plugin.hpp>
#include <zelvor/vault/record_wire.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <string>

namespace {

std::atomic<bool> g_scan{false};
std::atomic<int> g_found{0};
char g_needle[64];
std::size_t g_needle_len = 0;

void scan(void* p) noexcept {
  if (!p || !g_scan.load(std::memory_order_acquire)) return;
  const std::size_t n = malloc_usable_size(p);
  if (n >= g_needle_len && memmem(p, n, g_needle, g_needle_len) != nullptr) g_found.fetch_add(1);
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  scan(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace zelvor::vault {
namespace {

using shell::Json;
namespace fs = std::filesystem;

// Takes the answer and wipes its own copy, as a careful shell would; what is
// left to find is then the vault's own.
class WipingResponder : public shell::Responder {
 public:
  void ok(std::string json) override { finish(true, json); }
  void fail(std::string json) override { finish(false, json); }
  std::future<std::pair<bool, std::string>> future() { return done_.get_future(); }

 private:
  void finish(bool ok, std::string& json) {
    // Keep a copy that the test can compare without it being freed unwiped.
    std::string shown = json.size() > 8 ? json.substr(0, 4) : json;
    wipe(json.data(), json.capacity());
    done_.set_value({ok, shown});
  }
  std::promise<std::pair<bool, std::string>> done_;
};

std::pair<bool, std::string> call(VaultPlugin& p, const std::string& cmd, Json args) {
  auto r = std::make_shared<WipingResponder>();
  auto f = r->future();
  shell::Invocation inv;
  inv.cmd = "plugin:vault|" + cmd;
  inv.payload.value = std::move(args);
  inv.responder = std::move(r);
  EXPECT_TRUE(p.handle(cmd, std::move(inv)));
  return f.get();
}

TEST(VaultWipe, ARecordReadLeavesNoCopyOfItsAnswerInFreedMemory) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path vault = data / "zelvor.hold";
  VaultPluginOptions o;
  o.scrypt_log_n = 10;
  o.fallback_dir_resolver = [&] { return shell::Result<fs::path>::ok(dir.path() / "fallback"); };
  auto p = make_vault_plugin(dir.path() / "salt.txt", [&] { return shell::Result<fs::path>::ok(data); }, o);
  const Json at = {{"snapshotPath", vault.string()}, {"client", "zelvor"}, {"key", "zelvor_sk"}};
  ASSERT_TRUE(call(*p, "initialize", {{"snapshotPath", vault.string()}, {"password", "1"}}).first);
  ASSERT_TRUE(call(*p, "create_client", {{"snapshotPath", vault.string()}, {"client", "zelvor"}}).first);
  // A 64-digit key: the answer is "[57,102,...]".
  const std::string secret = "9f3c1be07a5d48e2b6c0a1f9e8d7c6b5a4938271605f4e3d2c1b0a9f8e7d6c5b";
  Json value = Json::array();
  for (unsigned char c : secret) value.push_back(c);
  Json write = at;
  write["value"] = value;
  ASSERT_TRUE(call(*p, "save_store_record", write).first);
  // Each answer form: "[57,102,...]", and the base64 text asked for with
  // `encoding`. Any stretch of 40 characters of the answer counts.
  std::string array_answer = "[";
  for (std::size_t i = 0; i < secret.size(); ++i) array_answer += (i ? "," : "") + std::to_string(int(secret[i]));
  array_answer += "]";
  std::string text_answer;
  append_base64(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), text_answer);
  Json as_text = at;
  as_text["encoding"] = "base64";
  for (auto* form : {&array_answer, &text_answer}) {
    SCOPED_TRACE(form == &array_answer ? "array" : "base64");
    std::memcpy(g_needle, form->data() + 20, 40);
    g_needle_len = 40;
    wipe(form->data(), form->capacity());

    g_found = 0;
    g_scan = true;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(call(*p, "get_store_record", form == &array_answer ? at : as_text).first);
    g_scan = false;
    EXPECT_EQ(g_found.load(), 0);
  }
}

}  // namespace
}  // namespace zelvor::vault
