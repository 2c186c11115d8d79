#include <zelvor/shell/events.hpp>
#include <zelvor/shell/router.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace zelvor::shell {
namespace {

using testing::RecordingResponder;

// A plugin that answers its one command with its name, and refuses others.
struct EchoPlugin : Plugin {
  std::string plugin_name, command;
  int calls = 0;
  EchoPlugin(std::string n, std::string c) : plugin_name(std::move(n)), command(std::move(c)) {}
  std::string name() const override { return plugin_name; }
  bool handle(const std::string& c, Invocation&& inv) override {
    if (c != command) return false;
    ++calls;
    inv.responder->ok(Json(plugin_name + "|" + c).dump());
    return true;
  }
};

struct Answer {
  bool ok;
  std::string text;
};

Answer call(const CommandRouter& r, const std::string& cmd, std::string label = "main", bool local = true,
            Json payload = Json::object()) {
  auto resp = std::make_shared<RecordingResponder>();
  Invocation inv;
  inv.cmd = cmd;
  inv.payload.value = std::move(payload);
  inv.window_label = std::move(label);
  inv.local_page = local;
  inv.responder = resp;
  r.route(std::move(inv));
  EXPECT_EQ(resp->answers, 1) << cmd;
  return {resp->ok_flag.value_or(false), resp->text};
}

TEST(CommandRouter, RoutesHostAndPluginCommands) {
  std::vector<std::string> checked;
  PluginGate gate = [&](std::string_view key, std::string_view label, bool local) -> std::optional<std::string> {
    checked.emplace_back(key);
    if (label != "main" || !local || key == "plugin:echo|secret")
      return "Command " + std::string(key) + " not allowed by ACL";
    return std::nullopt;
  };
  CommandHandler host = [](Invocation&& inv) {
    if (inv.cmd != "greet") return false;
    inv.responder->ok(Json("Hello").dump());
    return true;
  };
  CommandRouter r(gate, host);
  auto echo = std::make_shared<EchoPlugin>("echo", "ping");
  r.add_plugin(echo);

  struct Case {
    std::string cmd, label;
    bool local;
    bool ok;
    std::string text;
  } cases[] = {
      {"greet", "main", true, true, "\"Hello\""},
      {"GREET", "main", true, false, "\"Command GREET not found\""},
      {"greet ", "main", true, false, "\"Command greet  not found\""},
      {"plugin:echo|ping", "main", true, true, "\"echo|ping\""},
      {"plugin:echo|ping", "other", true, false, "\"Command plugin:echo|ping not allowed by ACL\""},
      {"plugin:echo|ping", "main", false, false, "\"Command plugin:echo|ping not allowed by ACL\""},
      {"plugin:echo|secret", "main", true, false, "\"Command plugin:echo|secret not allowed by ACL\""},
      {"plugin:echo|pong", "main", true, false,
       "\"Command plugin:echo|pong is not offered by any plugin of this shell\""},
      {"plugin:nobody|ping", "main", true, false,
       "\"Command plugin:nobody|ping is not offered by any plugin of this shell\""},
      {"plugin:echo", "main", true, false, "\"Command plugin:echo is not offered by any plugin of this shell\""},
  };
  for (const auto& c : cases) {
    Answer a = call(r, c.cmd, c.label, c.local);
    EXPECT_EQ(a.ok, c.ok) << c.cmd;
    EXPECT_EQ(a.text, c.text) << c.cmd;
  }
  // The check saw every plugin command and no host command.
  EXPECT_EQ(checked.size(), 7u);
  for (auto& k : checked) EXPECT_EQ(k.rfind("plugin:", 0), 0u);
  EXPECT_EQ(echo->calls, 1);
}

TEST(CommandRouter, WithoutGateOrHandlerNothingRuns) {
  CommandRouter r(nullptr, nullptr);
  r.add_plugin(std::make_shared<EchoPlugin>("echo", "ping"));
  EXPECT_EQ(call(r, "db_init").text, "\"Command db_init not found\"");
  EXPECT_EQ(call(r, "plugin:echo|ping").text, "\"Command plugin:echo|ping not allowed by ACL\"");
}

TEST(CommandRouter, LaterPluginOfTheSameNameReplacesTheEarlier) {
  CommandRouter r([](auto, auto, bool) { return std::optional<std::string>(); }, nullptr);
  r.add_plugin(std::make_shared<EchoPlugin>("echo", "ping"));
  r.add_plugin(std::make_shared<EchoPlugin>("echo", "pong"));
  EXPECT_FALSE(call(r, "plugin:echo|ping").ok);
  EXPECT_TRUE(call(r, "plugin:echo|pong").ok);
}

TEST(PageMessage, Parsing) {
  auto m = parse_page_message(R"({"cmd":"db_get_user","payload":{"id":"x"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m.value->cmd, "db_get_user");
  EXPECT_EQ(m.value->payload.json(), Json({{"id", "x"}}));

  auto b = parse_page_message(R"({"cmd":"x","bytes":"AAEC/w=="})");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b.value->payload.is_bytes());
  EXPECT_EQ(std::get<Bytes>(b.value->payload.value), (Bytes{0, 1, 2, 255}));

  auto empty = parse_page_message(R"({"cmd":"x"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value->payload.json(), Json::object());

  auto arr = parse_page_message(R"({"cmd":"x","payload":[1]})");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr.value->payload.json().is_array());

  for (const char* bad : {"", "nope", "[]", R"({"payload":{}})", R"({"cmd":1})",
                          R"({"cmd":"x","bytes":"AA="})", R"({"cmd":"x","bytes":"A=AA"})",
                          R"({"cmd":"x","bytes":"@@@@"})", R"({"cmd":"x","bytes":5})"})
    EXPECT_FALSE(parse_page_message(bad)) << bad;
}

// A page can post any text; a payload nested far deeper than any real one
// is refused instead of exhausting the stack of whoever copies or writes it.
TEST(PageMessage, DeeplyNestedPayloadIsRefused) {
  auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
    std::string s = R"({"cmd":"x","payload":)";
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s + "}";
  };
  for (const auto& deep : {nested(200000, "[", "]"), nested(200000, R"({"a":)", "}")}) {
    auto r = parse_page_message(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error, "malformed IPC message");
  }
  // Ordinary nesting still passes, payload intact.
  auto ok = parse_page_message(nested(100, "[", "]"));
  ASSERT_TRUE(ok);
  const Json* v = &ok.value->payload.json();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(v->is_array() && v->size() == 1);
    v = &(*v)[0];
  }
  EXPECT_EQ(*v, Json(1));
}

TEST(PageMessage, ReplyEncoding) {
  EXPECT_EQ(encode_reply(true, "null"), "1null");
  EXPECT_EQ(encode_reply(false, "\"boom\""), "0\"boom\"");
}

}  // namespace
}  // namespace zelvor::shell
