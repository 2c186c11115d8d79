// The setup step against a recording application: the window it asks for,
// the proxy line, and what a failure leaves undone.
#include <zelvor/app/setup.hpp>

#include <zelvor/app/tor.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

namespace zelvor::app {

namespace {

struct FixedPaths : shell::PathResolver {
  std::filesystem::path root;
  std::optional<std::filesystem::path> local_root;  // root otherwise
  bool local_fails = false;
  shell::Result<std::filesystem::path> app_data_dir() const override {
    return shell::Result<std::filesystem::path>::ok(root / "data");
  }
  shell::Result<std::filesystem::path> app_local_data_dir() const override {
    if (local_fails) return shell::Result<std::filesystem::path>::err("no home directory");
    return shell::Result<std::filesystem::path>::ok(local_root.value_or(root) / "local");
  }
};

struct RecordingApp : shell::App {
  FixedPaths fixed;
  shell::ManagedState managed;
  config::AppContext ctx = config::build_app_context(config::EmbeddedFileTable{});
  std::vector<shell::WindowConfig> windows;
  std::vector<std::string> plugins;
  std::vector<std::pair<std::string, shell::Json>> events;
  std::optional<std::string> window_error;

  std::map<std::string, shell::Json> kept;
  bool emit_kept(const std::string& e, const shell::Json& p) override {
    kept[e] = p;
    return emit(e, p);
  }
  bool emit(const std::string& e, const shell::Json& p) override {
    events.emplace_back(e, p);
    return true;
  }
  const shell::PathResolver& paths() const override { return fixed; }
  shell::ManagedState& state() override { return managed; }
  shell::Result<shell::Unit> build_window(const shell::WindowConfig& cfg) override {
    if (window_error) return shell::Result<shell::Unit>::err(*window_error);
    windows.push_back(cfg);
    return shell::Result<shell::Unit>::ok({});
  }
  void register_plugin(std::shared_ptr<shell::Plugin> p) override { plugins.push_back(p->name()); }
  const config::AppContext& context() const override { return ctx; }
  void exit() override { exited = true; }
  // The listener of a second start calls this from its own thread.
  shell::Presented present_window(const std::string& label) override {
    if (label == "main") ++raised;
    return answer;
  }
  void show_notice(const std::string&, const std::string& text) override { notices.push_back(text); }
  // A wait is kept as asked; the test turns it.
  void wait_in_window(const std::string&, const std::string& text, std::chrono::milliseconds,
                      std::function<bool()> ready, std::function<shell::Result<shell::Unit>()> then) override {
    waits.push_back(text);
    wait_ready = std::move(ready);
    wait_then = std::move(then);
  }
  bool exited = false;
  std::atomic<int> raised{0};
  std::atomic<shell::Presented> answer{shell::Presented::Shown};
  std::vector<std::string> notices;
  std::vector<std::string> waits;
  std::function<bool()> wait_ready;
  std::function<shell::Result<shell::Unit>()> wait_then;
};

struct CaptureStdout {
  std::ostringstream out;
  std::streambuf* old = std::cout.rdbuf(out.rdbuf());
  ~CaptureStdout() { std::cout.rdbuf(old); }
};

struct SetupTest : ::testing::Test {
  RecordingApp app;
  void SetUp() override {
    app.fixed.root = std::filesystem::temp_directory_path() /
                     ("zelvor-setup-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { std::filesystem::remove_all(app.fixed.root); }
};

TEST_F(SetupTest, OpensTheMainWindowBehindTheProxy) {
  CaptureStdout cap;
  auto r = setup_app(app, std::make_shared<TorChildSlot>());
  std::string out = cap.out.str();
  ASSERT_TRUE(r) << r.error;
  ASSERT_EQ(app.windows.size(), 1u);
  const auto& w = app.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Zelvor");
  EXPECT_EQ(w.width, 1024);
  EXPECT_EQ(w.height, 768);
  ASSERT_TRUE(w.min_size);
  EXPECT_EQ(*w.min_size, (std::pair<double, double>{800, 600}));
  EXPECT_EQ(w.proxy_url, "socks5://127.0.0.1:9050");
  EXPECT_NE(out.find("Configuring webview proxy: socks5://127.0.0.1:9050\n"), std::string::npos) << out;
  EXPECT_EQ(app.plugins, std::vector<std::string>{"vault"});
  // No Tor program lies beside the test: the page is told at once.
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "tor-ready");
  EXPECT_EQ(app.events[0].second, shell::Json(false));
  // ... and a page that listens only later is told as well.
  EXPECT_EQ(app.kept, (std::map<std::string, shell::Json>{{"tor-ready", false}}));
}

TEST_F(SetupTest, FailuresEndTheStepBeforeTor) {
  struct Case {
    bool local_fails;
    std::optional<std::string> window_error;
    std::string error;
  } cases[] = {
      {true, std::nullopt, "could not resolve app local data path: no home directory"},
      {false, std::string("no display"), "no display"},
  };
  for (const auto& c : cases) {
    RecordingApp a;
    a.fixed.root = app.fixed.root;
    a.fixed.local_fails = c.local_fails;
    a.window_error = c.window_error;
    CaptureStdout cap;
    auto r = setup_app(a, std::make_shared<TorChildSlot>());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(a.windows.empty());
    EXPECT_TRUE(a.events.empty());  // Tor was not started
  }
}

TEST_F(SetupTest, OneProgramAtATimeOnItsFolders) {
  CaptureStdout cap;
  auto first = std::make_unique<RecordingApp>();
  first->fixed.root = app.fixed.root;
  ASSERT_TRUE(setup_app(*first, std::make_shared<TorChildSlot>()));
  auto other = app.fixed.root / "other";

  // The same data directory, or the same local folder, is refused before
  // the vault, the window or Tor.
  struct Case {
    std::filesystem::path root;
    std::optional<std::filesystem::path> local_root;
    std::string busy;
  } cases[] = {
      {app.fixed.root, std::nullopt, "data"},
      {app.fixed.root, other, "data"},
      {other, app.fixed.root, "local"},
  };
  // A second start on them asks the first to bring its window to the front
  // and ends without a window, a plugin or Tor; where the first cannot, the
  // second says why in a dialog and fails.
  for (bool can_raise : {true, false}) {
    first->answer = can_raise ? shell::Presented::Shown : shell::Presented::NotNow;
    for (const auto& c : cases) {
      RecordingApp second;
      second.fixed.root = c.root;
      second.fixed.local_root = c.local_root;
      const int raised = first->raised;
      auto r = setup_app(second, std::make_shared<TorChildSlot>());
      const std::string busy = "Zelvor is already running with the folder " + (app.fixed.root / c.busy).string();
      EXPECT_EQ(first->raised, raised + (can_raise ? 1 : 21));
      if (can_raise) {
        EXPECT_TRUE(r);
        EXPECT_TRUE(second.exited);
        EXPECT_TRUE(second.notices.empty());
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error, busy + ", and its window could not be brought to the front (the running program did "
                                  "not take the request).");
        EXPECT_FALSE(second.exited);
        ASSERT_EQ(second.notices.size(), 1u);
        EXPECT_EQ(second.notices[0].rfind(r.error, 0), 0u);
      }
      EXPECT_TRUE(second.windows.empty());
      EXPECT_TRUE(second.plugins.empty());
      EXPECT_TRUE(second.events.empty());
      EXPECT_TRUE(second.waits.empty());
      // A refused start keeps none of the locks it took on the way.
      RecordingApp elsewhere;
      elsewhere.fixed.root = other;
      EXPECT_TRUE(setup_app(elsewhere, std::make_shared<TorChildSlot>()));
    }
  }
  EXPECT_TRUE(first->notices.empty());

  // A first program on its way out says so: the second waits in a window of
  // its own, trying the folders, and starts once they are free.
  for (const auto& c : cases) {
    if (!first) {
      first = std::make_unique<RecordingApp>();
      first->fixed.root = app.fixed.root;
      ASSERT_TRUE(setup_app(*first, std::make_shared<TorChildSlot>()));
    }
    first->answer = shell::Presented::Closing;
    auto second = std::make_unique<RecordingApp>();
    second->fixed.root = c.root;
    second->fixed.local_root = c.local_root;
    ASSERT_TRUE(setup_app(*second, std::make_shared<TorChildSlot>()));
    ASSERT_EQ(second->waits, std::vector<std::string>{std::string(kStillClosingText)});
    EXPECT_FALSE(second->exited);
    EXPECT_TRUE(second->notices.empty());
    EXPECT_TRUE(second->windows.empty());
    EXPECT_FALSE(second->wait_ready());
    EXPECT_FALSE(second->wait_ready());
    EXPECT_TRUE(second->windows.empty());
    // The first ends; the second takes the folders and opens its window.
    first.reset();
    ASSERT_TRUE(second->wait_ready());
    ASSERT_TRUE(second->wait_then());
    ASSERT_EQ(second->windows.size(), 1u);
    EXPECT_EQ(second->windows[0].label, "main");
    EXPECT_EQ(second->plugins, std::vector<std::string>{"vault"});
    // It now holds them: a third start finds them busy and raises it.
    RecordingApp third;
    third.fixed.root = c.root;
    third.fixed.local_root = c.local_root;
    EXPECT_TRUE(setup_app(third, std::make_shared<TorChildSlot>()));
    EXPECT_TRUE(third.exited);
    EXPECT_EQ(second->raised, 1);
  }
  first = std::make_unique<RecordingApp>();
  first->fixed.root = app.fixed.root;
  ASSERT_TRUE(setup_app(*first, std::make_shared<TorChildSlot>()));

  // Once the first program is gone, the folders are free again.
  first.reset();
  RecordingApp again;
  again.fixed.root = app.fixed.root;
  EXPECT_TRUE(setup_app(again, std::make_shared<TorChildSlot>()));
}

}  // namespace
}  // namespace zelvor::app
