// Secrets the host holds while it handles a page message leave no copy in
// the memory it frees: the message text, the parse tree of the message, the
// payload a command body reads and the database key of db_init. The global
// operator delete of this program searches every freed block for a marker
// (freed_memory.cpp).
#include <zelvor/app/db_worker.hpp>
#include <zelvor/app/dispatch.hpp>
#include <zelvor/shell/router.hpp>

#include "fake_app.hpp"
#include "freed_memory.hpp"
#include "proc_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using zelvor::shell::Json;
namespace freed = zelvor::test::freed;

// Long enough to live on the heap in every string.
constexpr std::string_view kSecret = "zelvor-secret-7f3a9c1e5b2d4f60-0123456789";

// A text made of pieces with one allocation and no temporaries, so that the
// test itself frees no copy of the secret.
std::string text_of(std::initializer_list<std::string_view> parts) {
  std::string s;
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  s.reserve(n);
  for (auto p : parts) s.append(p);
  return s;
}

void wipe_own(std::string& s) {
  ::explicit_bzero(s.data(), s.size());
}

TEST(Wipe, APageMessageLeavesNoCopyOfItsValuesWhenItIsFreed) {
  for (auto shape : {R"({"cmd":"plugin:vault|save_store_record","payload":{"record":"#"}})",
                     R"({"cmd":"x","payload":["a",{"b":["#",1,true]},null]})",
                     R"({"cmd":"x","payload":"#","other":"#"})",
                     R"({"cmd":"x","payload":{"a":"#","a":"#"}})"}) {
    SCOPED_TRACE(shape);
    std::string_view s(shape);
    auto hash = s.find('#');
    std::string text;
    {
      // Every '#' of the shape becomes the secret.
      std::size_t n = 0;
      for (char c : s) n += c == '#' ? kSecret.size() : 1;
      text.reserve(n);
      for (char c : s) c == '#' ? (void)text.append(kSecret) : text.push_back(c);
    }
    ASSERT_NE(hash, std::string_view::npos);
    freed::watch(kSecret);
    {
      auto m = zelvor::shell::parse_page_message(text);
      ASSERT_TRUE(m) << m.error;
    }
    wipe_own(text);
    EXPECT_EQ(freed::stop(), 0);
  }
}

TEST(Wipe, BytesOfAPageMessageAreWipedWhenFreed) {
  // The secret as base64, so that only the decoded bytes hold it.
  static const char* kB64 = "emVsdm9yLXNlY3JldC03ZjNhOWMxZTViMmQ0ZjYwLTAxMjM0NTY3ODk=";
  std::string text = text_of({R"({"cmd":"x","bytes":")", kB64, R"("})"});
  freed::watch(kSecret);
  {
    auto m = zelvor::shell::parse_page_message(text);
    ASSERT_TRUE(m) << m.error;
    ASSERT_TRUE(m.value->payload.is_bytes());
    const auto& b = std::get<zelvor::shell::Bytes>(m.value->payload.value);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), kSecret);
  }
  EXPECT_EQ(freed::stop(), 0);
}

TEST(Wipe, APayloadWipesItsValuesWhenFreed) {
  auto p = std::make_unique<zelvor::shell::Payload>();
  {
    std::string secret(kSecret);
    Json j = Json::object();
    j["a"] = Json::array();
    j["a"].push_back(Json(std::move(secret)));
    p->value = std::move(j);
    wipe_own(secret);  // moved from: wipes what is left in its object
  }
  freed::watch(kSecret);
  p.reset();
  EXPECT_EQ(freed::stop(), 0);
}

TEST(Wipe, DbInitLeavesNoCopyOfTheDatabaseKey) {
  // Run here, and on the database's thread as the program runs it.
  for (bool on_worker : {false, true}) {
    SCOPED_TRACE(on_worker ? "on the database's thread" : "inline");
    zelvor::test::TempDir tmp;
    ::unsetenv("ZELVOR_DATA_DIR");
    zelvor::test::FakeApp app;
    app.path_resolver.roaming = tmp.path();
    std::shared_ptr<zelvor::app::DbWorker> worker;
    if (on_worker) {
      worker = std::make_shared<zelvor::app::DbWorker>();
      app.managed.manage(worker);
    }
    std::string text = text_of({R"({"cmd":"db_init","payload":{"encryptionKey":")", kSecret, R"("}})"});
    auto r = std::make_shared<zelvor::test::CaptureResponder>();
    freed::watch(kSecret);
    {
      auto m = zelvor::shell::parse_page_message(text);
      ASSERT_TRUE(m) << m.error;
      zelvor::shell::Invocation inv;
      inv.cmd = std::move(m.value->cmd);
      inv.payload = std::move(m.value->payload);
      inv.app = &app;
      inv.responder = r;
      EXPECT_TRUE(zelvor::app::dispatch_command(std::move(inv)));
    }
    if (worker) worker->finish();
    wipe_own(text);
    EXPECT_EQ(freed::stop(), 0);
    EXPECT_EQ(r->answers, 1);
    EXPECT_TRUE(r->success) << r->text;
    EXPECT_EQ(r->text, "null");
    zelvor::store::db_close(*app.managed.get<zelvor::store::DbState>());
  }
}

// The watch itself sees a copy that is not wiped.
TEST(Wipe, TheWatchSeesAnUnwipedCopy) {
  freed::watch(kSecret);
  { std::string copy(kSecret); }
  EXPECT_EQ(freed::stop(), 1);
}

}  // namespace
