/*
 * Checks the data and local data folders that come from the XDG variables, from the defaults under
 * HOME, and from the fallback when no variable is set. The environment is handed in as a function,
 * so the variables of the test process play no part.
 */
#include <zelvor/shell/paths.hpp>

#include <gtest/gtest.h>

#include <map>

namespace zelvor::shell {
namespace {

TEST(XdgPaths, Folders) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string data, local;
  } cases[] = {
      {{{"HOME", "/home/a"}}, "/home/a/.local/share/org.zelvor.desktop", "/home/a/.local/state/org.zelvor.desktop"},
      {{{"HOME", "/home/a"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}},
       "/d/org.zelvor.desktop", "/s/org.zelvor.desktop"},
      // Relative or empty XDG values are ignored.
      {{{"HOME", "/home/a"}, {"XDG_DATA_HOME", "rel"}, {"XDG_STATE_HOME", ""}},
       "/home/a/.local/share/org.zelvor.desktop", "/home/a/.local/state/org.zelvor.desktop"},
  };
  for (auto& c : cases) {
    // An unset variable is reported as no value and an empty one as empty text; both must lead to
    // the default folder.
    XdgPaths p("org.zelvor.desktop", [&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    });
    auto d = p.app_data_dir();
    auto l = p.app_local_data_dir();
    ASSERT_TRUE(d && l);
    EXPECT_EQ(d.value->string(), c.data);
    EXPECT_EQ(l.value->string(), c.local);
  }
}

TEST(XdgPaths, WithoutHomeFallsBackToThePasswordEntry) {
  XdgPaths p("org.zelvor.desktop", [](const char*) { return std::optional<std::string>(); });
  auto d = p.app_data_dir();
  // Whether the account has a usable home entry depends on the machine, so both outcomes pass, but
  // a failure must carry a message.
  if (d) {
    EXPECT_TRUE(d.value->is_absolute());
    EXPECT_EQ(d.value->filename(), "org.zelvor.desktop");
  } else {
    EXPECT_FALSE(d.error.empty());
  }
}

}  // namespace
}  // namespace zelvor::shell
