/*
 * Checks which pages get which script when they listen, unlisten and emit, and when the host keeps
 * an outcome for an event. Requests enter through the plugin as a routed command would, and
 * results are read from two places: the lists that the hub returns to its caller, and the list
 * that the plugin's callback fills. Fixture and plugin share one hub, so a listener registered
 * through the plugin shows up in the hub's own lists. The tests at the end cover event names and
 * payload escaping without the plugin.
 */
#include <zelvor/shell/events.hpp>
#include <zelvor/shell/router.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace zelvor::shell {
namespace {

using testing::RecordingResponder;

// Members are built in the order they stand, so the hub must come before the plugin that receives
// it. Deliveries pile up over a whole test; a test clears the list before a step whose deliveries
// it wants to count alone.
struct EventPluginTest : ::testing::Test {
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::vector<EventDelivery> delivered;
  EventPlugin plugin{hub, [this](std::vector<EventDelivery> d) {
                       delivered.insert(delivered.end(), d.begin(), d.end());
                     }};

  // Sends one command as a page of the given window and returns the ok flag with the answer's
  // text. The answer is read right after handle returns, so the plugin has to answer before that,
  // and exactly once.
  std::pair<bool, std::string> call(const std::string& command, Json args, std::string window = "main") {
    auto r = std::make_shared<RecordingResponder>();
    Invocation inv;
    // The invocation carries the full command name, while handle gets only the part behind the
    // bar.
    inv.cmd = "plugin:event|" + command;
    inv.payload.value = std::move(args);
    inv.window_label = std::move(window);
    inv.responder = r;
    EXPECT_TRUE(plugin.handle(command, std::move(inv)));
    EXPECT_EQ(r->answers, 1);
    return {r->ok_flag.value_or(false), r->text};
  }
};

TEST_F(EventPluginTest, ListenGivesIdsAndDeliversOnlyToCurrentListeners) {
  // The handler number is chosen by the page and comes back as the first argument of the dispatch
  // call. The id is given by the host and differs for each of the two registrations.
  auto [ok1, id1] = call("listen", {{"event", "tor-ready"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
  ASSERT_TRUE(ok1);
  auto [ok2, id2] = call("listen", {{"event", "tor-ready"}, {"target", {{"kind", "Any"}}}, {"handler", 8}});
  ASSERT_TRUE(ok2);
  EXPECT_NE(id1, id2);

  auto list = hub->deliveries("tor-ready", true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].window_label, "main");
  // The id is the raw answer text placed into the expected script, so listen has to answer with a
  // bare JSON number.
  EXPECT_EQ(list[0].script,
            "window.__ZELVOR_IPC__&&window.__ZELVOR_IPC__.__dispatch(7,{\"event\":\"tor-ready\",\"id\":" +
                id1 + ",\"payload\":true});");

  auto [ok3, r3] = call("unlisten", {{"event", "tor-ready"}, {"eventId", std::stoull(id1)}});
  EXPECT_TRUE(ok3);
  EXPECT_EQ(r3, "null");
  EXPECT_EQ(hub->deliveries("tor-ready", true).size(), 1u);
  EXPECT_TRUE(hub->deliveries("other-event", true).empty());
  // Unlistening twice, or from another window, changes nothing.
  EXPECT_TRUE(call("unlisten", {{"event", "tor-ready"}, {"eventId", std::stoull(id1)}}).first);
  // The second id belongs to "main", so the call from "other" is answered with ok but removes
  // nothing, and one listener is left.
  EXPECT_TRUE(call("unlisten", {{"event", "tor-ready"}, {"eventId", std::stoull(id2)}}, "other").first);
  EXPECT_EQ(hub->size(), 1u);
  // A new page of the window starts without listeners; nothing is replayed.
  hub->clear_window("main");
  EXPECT_TRUE(hub->deliveries("tor-ready", true).empty());
}

// An outcome the host keeps reaches every listener exactly once: those
// registered when it is kept, and those that register later (a page that
// started late, or a new page of the window), at their registration.
TEST_F(EventPluginTest, AKeptOutcomeReachesLateListenersOnce) {
  auto [ok1, id1] = call("listen", {{"event", "tor-ready"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
  ASSERT_TRUE(ok1);
  EXPECT_TRUE(delivered.empty());
  // Keeping returns the scripts for the listeners present now and leaves sending them to the
  // caller; the plugin's callback stays unused, as the empty list below shows.
  auto now = hub->keep("tor-ready", false);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].script,
            "window.__ZELVOR_IPC__&&window.__ZELVOR_IPC__.__dispatch(7,{\"event\":\"tor-ready\",\"id\":" +
                id1 + ",\"payload\":false});");
  // Neither the earlier listener nor another event's gets it a second time.
  call("listen", {{"event", "other"}, {"handler", 9}});
  EXPECT_TRUE(delivered.empty());

  auto [ok2, id2] = call("listen", {{"event", "tor-ready"}, {"handler", 8}}, "second");
  ASSERT_TRUE(ok2);
  // Only the new registration is served: listener 7 had the outcome when it was kept and does not
  // get it again.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].window_label, "second");
  EXPECT_EQ(delivered[0].script,
            "window.__ZELVOR_IPC__&&window.__ZELVOR_IPC__.__dispatch(8,{\"event\":\"tor-ready\",\"id\":" +
                id2 + ",\"payload\":false});");

  // A new page of the window registers anew and is told again.
  delivered.clear();
  // Clearing a window drops its listeners but not the kept outcome, which is why handler 10 is
  // told at once.
  hub->clear_window("main");
  call("listen", {{"event", "tor-ready"}, {"handler", 10}});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].window_label, "main");

  // A later outcome replaces the kept one; a plain emit is not kept.
  hub->keep("tor-ready", true);
  EXPECT_TRUE(call("emit", {{"event", "tor-ready"}, {"payload", "from the page"}}).first);
  // The emit has put its own deliveries into the list; they must go before the registration's
  // single delivery can be counted.
  delivered.clear();
  call("listen", {{"event", "tor-ready"}, {"handler", 11}});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].script.find("\"payload\":true}"), std::string::npos) << delivered[0].script;
  delivered.clear();
  call("listen", {{"event", "other"}, {"handler", 12}});
  EXPECT_TRUE(delivered.empty());
}

TEST_F(EventPluginTest, EmitFromThePageReachesListenersOfTheTarget) {
  call("listen", {{"event", "ping"}, {"handler", 1}}, "main");
  call("listen", {{"event", "ping"}, {"handler", 2}}, "second");
  // The emitting window is not left out: "main" sends, and both "main" and "second" receive.
  EXPECT_TRUE(call("emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}).first);
  EXPECT_EQ(delivered.size(), 2u);
  delivered.clear();
  // A target given as plain text is taken as a window label; the object form further down names
  // the window by kind and label, and there the payload is left out as well.
  EXPECT_TRUE(call("emit_to", {{"event", "ping"}, {"target", "second"}, {"payload", 2}}).first);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].window_label, "second");
  delivered.clear();
  EXPECT_TRUE(call("emit_to", {{"event", "ping"}, {"target", {{"kind", "Window"}, {"label", "main"}}}}).first);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].window_label, "main");
}

TEST_F(EventPluginTest, BadArgumentsFail) {
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"listen", {{"handler", 1}}},
      {"listen", {{"event", ""}, {"handler", 1}}},
      {"listen", {{"event", "a b"}, {"handler", 1}}},
      {"listen", {{"event", "x\");alert(1);//"}, {"handler", 1}}},
      {"listen", {{"event", "ok"}, {"handler", "1"}}},
      {"listen", {{"event", "ok"}, {"handler", -1}}},
      {"listen", {{"event", "ok"}}},
      {"unlisten", {{"event", "ok"}}},
      {"emit_to", {{"event", "ok"}, {"target", 5}}},
      {"listen", Json::array()},
  };
  for (auto& c : cases) EXPECT_FALSE(call(c.command, c.args).first) << c.args.dump();
  // A refused listen must not leave a half-made registration behind.
  EXPECT_EQ(hub->size(), 0u);
  auto r = std::make_shared<RecordingResponder>();
  Invocation inv;
  inv.responder = r;
  // For a command it doesn't know, the plugin returns false and leaves the responder alone, so
  // that whoever routed the call can still give the one answer.
  EXPECT_FALSE(plugin.handle("register_listener", std::move(inv)));
  EXPECT_EQ(r->answers, 0);
}

TEST(EventNames, Validation) {
  for (const char* ok : {"tor-ready", "a", "x/y:z_1"}) EXPECT_TRUE(valid_event_name(ok)) << ok;
  for (const char* bad : {"", "a b", "a\"b", "é", "a;b"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
}

TEST(EventHub, PayloadTextIsEscapedJson) {
  EventHub hub;
  hub.listen("main", "e", 3);
  // Quote and backslash are escaped, while the closing script tag and U+2028 pass through
  // unchanged. JavaScript accepts a raw U+2028 inside a string literal since ES2019.
  auto d = hub.deliveries("e", Json("</script>\"\\\u2028"));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NE(d[0].script.find("\"payload\":\"</script>\\\"\\\\\u2028\""), std::string::npos);
}

}  // namespace
}  // namespace zelvor::shell
