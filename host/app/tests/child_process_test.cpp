// The child-process facility: line splitting, real children, their output
// events, the end of the channel and the kill.
#include <zelvor/app/child_process.hpp>

#include "proc_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelvor::app::proc::LineSplitter;
using zelvor::test::Running;

TEST(LineSplitter, LinesComeOutWhateverTheChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // the last one may come from finish()
  };
  const std::vector<Case> cases = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"Bootstrapped 10", "0% (done)\n"}, {"Bootstrapped 100% (done)"}},
      {{"a", "", "b", "\n", "c"}, {"ab", "c"}},
      {{"\n\n"}, {"", ""}},
      {{"x\r\n", "y\r", "\n"}, {"x", "y"}},
      {{"mid\rdle\n"}, {"mid\rdle"}},
      {{"no end"}, {"no end"}},
      {{""}, {}},
      {{std::string("n\0ul\n", 5)}, {std::string("n\0ul", 4)}},
  };
  for (const auto& c : cases) {
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& ch : c.chunks)
      for (auto& l : s.feed(ch)) got.push_back(l);
    if (auto rest = s.finish()) got.push_back(*rest);
    EXPECT_EQ(got, c.lines);
    EXPECT_FALSE(s.finish().has_value());
  }
}

TEST(ChildProcess, DeliversBothStreamsAndTheExitStatus) {
  Running r({"/bin/sh", {"-c", "printf 'one\\ntwo'; printf 'e1\\n' >&2; exit 7"}});
  r.finish();
  EXPECT_EQ(r.out, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r.err, (std::vector<std::string>{"e1"}));
  EXPECT_EQ(r.exit_code, 7);
}

TEST(ChildProcess, ReadsItsStandardInput) {
  Running r({"/bin/sh", {"-c", "read x; echo \"got $x\""}});
  ASSERT_TRUE(r.send("hello\n"));
  r.finish();
  EXPECT_EQ(r.out, (std::vector<std::string>{"got hello"}));
}

TEST(ChildProcess, StartsWithoutArgumentsAndWithTheHostsEnvironment) {
  ::setenv("ZELVOR_CHILD_TEST", "seen", 1);
  Running r({"/bin/sh", {"-c", "echo $# $ZELVOR_CHILD_TEST"}});
  r.finish();
  ::unsetenv("ZELVOR_CHILD_TEST");
  EXPECT_EQ(r.out, (std::vector<std::string>{"0 seen"}));
}

TEST(ChildProcess, SpawnFailuresCarryTheSystemText) {
  zelvor::test::TempDir tmp;
  zelvor::test::write_file(tmp / "plain", "#!/bin/sh\n");
  struct Case {
    std::filesystem::path program;
    std::string error;
  };
  for (const auto& c : {Case{tmp / "missing", "No such file or directory (os error 2)"},
                        Case{tmp / "plain", "Permission denied (os error 13)"}}) {
    auto sp = zelvor::app::proc::spawn({c.program, {}});
    EXPECT_FALSE(sp);
    EXPECT_EQ(sp.error, c.error);
  }
}

TEST(ChildProcess, KillEndsTheChildAndTheChannel) {
  Running r({"/bin/sh", {"-c", "echo up; exec sleep 1000"}});
  ASSERT_TRUE(r.wait_for_out("up"));
  pid_t pid = r.pid();
  r.kill();
  r.finish();
  EXPECT_FALSE(r.exit_code.has_value());
  EXPECT_FALSE(zelvor::test::process_alive(pid));
}

TEST(ChildProcess, KillAfterTheEndIsAnErrorNotASignalToAnotherProcess) {
  auto sp = zelvor::app::proc::spawn({"/bin/true", {}});
  ASSERT_TRUE(sp);
  auto rx = std::move(sp.value->rx);
  while (rx.recv()) {
  }
  auto k = std::move(sp.value->child).kill();
  EXPECT_FALSE(k);
  EXPECT_EQ(k.error, "No such process (os error 3)");
}

TEST(ChildProcess, SidecarLiesBesideTheExecutable) {
  auto c = zelvor::app::proc::sidecar("tor");
  ASSERT_TRUE(c);
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(c.value->program, exe.parent_path() / "tor");
  EXPECT_TRUE(c.value->args.empty());
}

TEST(OsErrorText, MessageAndCode) {
  EXPECT_EQ(zelvor::app::proc::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(zelvor::app::proc::os_error_text(13), "Permission denied (os error 13)");
}

}  // namespace
