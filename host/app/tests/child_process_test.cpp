// The child-process facility: line splitting, real children, their output
// events, the end of the channel and the kill.
#include <zelvor/app/child_process.hpp>
#include <zelvor/app/data_dir.hpp>

#include "proc_helpers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelvor::app::proc::LineSplitter;
using zelvor::test::Running;

// Feeds the same kind of text in different cuts. "Bootstrapped 10" and "0% (done)\n" must give one
// line, so an unfinished tail is kept between calls to feed.
TEST(LineSplitter, LinesComeOutWhateverTheChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // the last one may come from finish()
  };
  // A carriage return is dropped only as part of the line end, even when the newline comes in a
  // later chunk ("y\r", then "\n" gives "y"); inside a line, as in "mid\rdle", it stays. The
  // explicit length 5 keeps the NUL byte in the input, which a plain C string would end at.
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
    // Text after the last newline comes out here, so "no end" is not lost. An input that ended in
    // a newline leaves nothing to return.
    if (auto rest = s.finish()) got.push_back(*rest);
    EXPECT_EQ(got, c.lines);
    // The rest is handed over once; a second finish has nothing left.
    EXPECT_FALSE(s.finish().has_value());
  }
}

TEST(ChildProcess, DeliversBothStreamsAndTheExitStatus) {
  // "two" has no newline after it and must still arrive as a line when the stream ends. The status
  // 7 cannot be mistaken for a plain success or a general failure.
  Running r({"/bin/sh", {"-c", "printf 'one\\ntwo'; printf 'e1\\n' >&2; exit 7"}});
  r.finish();
  EXPECT_EQ(r.out, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r.err, (std::vector<std::string>{"e1"}));
  EXPECT_EQ(r.exit_code, 7);
}

TEST(ChildProcess, ReadsItsStandardInput) {
  Running r({"/bin/sh", {"-c", "read x; echo \"got $x\""}});
  // The newline matters: the shell's read waits for a full line.
  ASSERT_TRUE(r.send("hello\n"));
  r.finish();
  EXPECT_EQ(r.out, (std::vector<std::string>{"got hello"}));
}

TEST(ChildProcess, StartsWithoutArgumentsAndWithTheHostsEnvironment) {
  ::setenv("ZELVOR_CHILD_TEST", "seen", 1);
  // $# counts the arguments after the script text, so 0 shows that nothing extra was passed to the
  // shell.
  Running r({"/bin/sh", {"-c", "echo $# $ZELVOR_CHILD_TEST"}});
  r.finish();
  ::unsetenv("ZELVOR_CHILD_TEST");
  EXPECT_EQ(r.out, (std::vector<std::string>{"0 seen"}));
}

TEST(ChildProcess, InheritsOnlyItsThreeStandardStreams) {
  // A descriptor of the host without close-on-exec.
  zelvor::test::TempDir tmp;
  zelvor::test::write_file(tmp / "host-only", "x");
  int fd = ::open((tmp / "host-only").c_str(), O_RDONLY);
  // Stops the test if the open failed (-1) or took a standard stream's number, since the leak
  // check below would then prove nothing.
  ASSERT_GE(fd, 3);
  // $$ remains the shell's own process id inside the command substitution, so the links read are
  // those of the spawned child and not of readlink.
  Running r({"/bin/sh", {"-c", "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done"}});
  r.finish();
  ::close(fd);
  bool leaked = false;
  for (const auto& l : r.out) leaked |= l.find("host-only") != std::string::npos;
  EXPECT_FALSE(leaked);
  // A lower bound and not an exact count, because the shell can have the folder it is listing open
  // as a descriptor of its own.
  ASSERT_GE(r.out.size(), 3u);
  EXPECT_EQ(r.out[0].substr(0, 2), "0 ");
  EXPECT_NE(r.out[1].find("pipe:"), std::string::npos);
}

TEST(ChildProcess, SpawnFailuresCarryTheSystemText) {
  zelvor::test::TempDir tmp;
  // The file exists but has no execute permission, which gives the second of the two errors below.
  zelvor::test::write_file(tmp / "plain", "#!/bin/sh\n");
  struct Case {
    std::filesystem::path program;
    std::string error;
  };
  for (const auto& c : {Case{tmp / "missing", "No such file or directory (os error 2)"},
                        Case{tmp / "plain", "Permission denied (os error 13)"}}) {
    // A program that cannot be executed is reported by spawn itself, not later as an event or an
    // exit status.
    auto sp = zelvor::app::proc::spawn({c.program, {}});
    EXPECT_FALSE(sp);
    EXPECT_EQ(sp.error, c.error);
  }
}

TEST(ChildProcess, KillEndsTheChildAndTheChannel) {
  // exec puts sleep in the shell's own process, so the kill hits it directly. A separate sleep
  // could outlive the shell and hold the output pipe open, and finish would wait for it.
  Running r({"/bin/sh", {"-c", "echo up; exec sleep 1000"}});
  // Waiting for the output makes sure that the script is running before it is killed.
  ASSERT_TRUE(r.wait_for_out("up"));
  pid_t pid = r.pid();
  r.kill();
  r.finish();
  // A child ended by a signal has no exit code, which differs from an exit code of 0.
  EXPECT_FALSE(r.exit_code.has_value());
  EXPECT_FALSE(zelvor::test::process_alive(pid));
}

TEST(ChildProcess, KillAfterTheEndIsAnErrorNotASignalToAnotherProcess) {
  auto sp = zelvor::app::proc::spawn({"/bin/true", {}});
  ASSERT_TRUE(sp);
  auto rx = std::move(sp.value->rx);
  // Receiving until the channel ends makes sure that the child has finished before kill is tried.
  while (rx.recv()) {
  }
  auto k = std::move(sp.value->child).kill();
  EXPECT_FALSE(k);
  EXPECT_EQ(k.error, "No such process (os error 3)");
}

TEST(ChildProcess, SidecarLiesBesideTheExecutable) {
  auto c = zelvor::app::proc::sidecar("tor");
  ASSERT_TRUE(c);
  // The expected folder comes from the running executable's real path, so the test does not depend
  // on the working directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(c.value->program, exe.parent_path() / "tor");
  EXPECT_TRUE(c.value->args.empty());
}

TEST(OsErrorText, MessageAndCode) {
  EXPECT_EQ(zelvor::app::proc::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(zelvor::app::proc::os_error_text(13), "Permission denied (os error 13)");
}

}  // namespace

namespace {

TEST(Utf8, LossyDecodingReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // A cut-off sequence with a correct start counts once (E2 82 gives one replacement), while bytes
  // that can never start or continue one correctly count singly (ED A0 80 gives three). "a\xFF"
  // and "b" are separate literals because the b would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},
      {"\xE2\x82", R},                       // a truncated sequence is one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xC0\xAF", R + R},                   // overlong
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\x80", R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelvor::app::utf8_lossy(c.in), c.out);
    // Text is valid exactly when lossy decoding leaves it unchanged, so both functions are held to
    // the same table.
    EXPECT_EQ(zelvor::app::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(CreateDirAll, NoRootMeansTheWholeTreeCannotBeMade) {
  // A file system where nothing exists, not even the root.
  auto nothing = [](const std::filesystem::path&) { return ENOENT; };
  // ENOENT sends the function up to the parent, from /a/b to /a to the root. With no parent left
  // it gives its own message, not the system's.
  auto r = zelvor::app::create_dir_all("/a/b", nothing);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error, "failed to create whole tree");
  // Other failures carry the system text; an empty path needs nothing.
  auto denied = [](const std::filesystem::path&) { return EACCES; };
  EXPECT_EQ(zelvor::app::create_dir_all("/a", denied).error, "Permission denied (os error 13)");
  EXPECT_TRUE(zelvor::app::create_dir_all("", nothing));
  // The chain is made from the top down.
  std::vector<std::string> made;
  auto record = [&](const std::filesystem::path& p) {
    // Acts like a disk with only the root: a folder whose parent was not made yet gives ENOENT.
    // For /a/b/c the first two tries fail, /a succeeds, and the way back down makes /a/b and
    // /a/b/c.
    if (p != "/" && p != "/a" && std::find(made.begin(), made.end(), p.parent_path().string()) == made.end())
      return ENOENT;
    made.push_back(p.string());
    return 0;
  };
  EXPECT_TRUE(zelvor::app::create_dir_all("/a/b/c", record));
  EXPECT_EQ(made, (std::vector<std::string>{"/a", "/a/b", "/a/b/c"}));
}

TEST(PathComponents, EqualityIgnoresOnlyRedundantParts) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  // The ".." case differs because x may be a symbolic link, so /d/x/.. need not be /d. A leading
  // "." also counts as a part, unlike one in the middle, and letter case matters.
  for (const auto& c : std::vector<Case>{{"/d/zelvor.hold", "/d/zelvor.hold", true},
                                         {"/d//zelvor.hold", "/d/zelvor.hold", true},
                                         {"/d/./zelvor.hold", "/d/zelvor.hold", true},
                                         {"/d/zelvor.hold/", "/d/zelvor.hold", true},
                                         {"/d/x/../zelvor.hold", "/d/zelvor.hold", false},
                                         {"d/zelvor.hold", "/d/zelvor.hold", false},
                                         {"./zelvor.hold", "zelvor.hold", false},
                                         {"zelvor.hold", "zelvor.hold", true},
                                         {"", "zelvor.hold", false},
                                         {"/D/zelvor.hold", "/d/zelvor.hold", false}})
    EXPECT_EQ(zelvor::app::same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
