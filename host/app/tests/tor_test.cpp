// The Tor child with a fake sidecar: the host in miniature (zelvor_tor_host)
// runs from a copy in a temporary directory, with the fake Tor copied beside
// it as "tor" (or not), and its output is read line by line.
#include <zelvor/app/tor.hpp>

#include "proc_helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zelvor::test::Running;
using zelvor::test::TempDir;

// Tor's outcome is kept for a page that listens only later.
constexpr const char* kTrue = "EVENT tor-ready true (kept)";
constexpr const char* kFalse = "EVENT tor-ready false (kept)";
constexpr const char* kExiting = "App exiting, killing Tor sidecar...";
constexpr const char* kKilled = "Tor sidecar killed.";
constexpr const char* kEndedEarly = "Tor ended before it bootstrapped (";
constexpr const char* kRestartIn = "Tor is started again in ";

unsigned long long start_time(pid_t pid) {
  std::string all = zelvor::test::proc_stat(pid);
  std::istringstream rest(all.substr(all.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 21; ++i) rest >> field;
  unsigned long long start = 0;
  rest >> start;
  return start;
}

std::optional<pid_t> recorded_tor_pid(const fs::path& local) {
  std::ifstream in(local / zelvor::app::kTorPidFileName);
  long long pid = -1;
  if (!(in >> pid)) return std::nullopt;
  return static_cast<pid_t>(pid);
}

long count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  long n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// Ends a program that is still running after `limit`, so that a test that
// waits for a line it never gets fails instead of hanging.
class Watchdog {
 public:
  Watchdog(pid_t pid, std::chrono::seconds limit)
      : thread_([this, pid, limit] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) ::kill(pid, SIGKILL);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A temporary installation: bin/zelvor_tor_host with or without bin/tor.
struct Install {
  TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path local = tmp / "local";
  fs::path plan = tmp / "plan";

  enum class Tor { Present, Missing, NotExecutable };

  explicit Install(Tor tor = Tor::Present) {
    fs::create_directories(bin);
    zelvor::test::copy_executable(ZELVOR_TOR_HOST, bin / "zelvor_tor_host");
    if (tor == Tor::Present) zelvor::test::copy_executable(ZELVOR_FAKE_TOR, bin / "tor");
    if (tor == Tor::NotExecutable) {
      zelvor::test::write_file(bin / "tor", "not a program");
      fs::permissions(bin / "tor", fs::perms::owner_read | fs::perms::owner_write);
    }
  }

  // The plan of every start, or with `start` (1 for the first) of that one.
  void set_plan(const std::vector<std::string>& steps, int start = 0) {
    std::string text;
    for (const auto& s : steps) text += s + "\n";
    zelvor::test::write_file(start ? fs::path(plan.string() + "." + std::to_string(start)) : plan, text);
  }

  // How many times the fake Tor was started.
  long starts() const {
    long n = 0;
    std::ifstream(plan.string() + ".count") >> n;
    return n;
  }

  // `restart`: the restart policy's first wait, longest wait (ms) and bound
  // on starts in a row that end before their bootstrap; the program's own
  // policy without it.
  std::unique_ptr<Running> start(std::vector<std::string> restart = {}) {
    std::vector<std::string> args{local.string()};
    args.insert(args.end(), restart.begin(), restart.end());
    return std::make_unique<Running>(
        zelvor::test::with_env({"FAKE_TOR_PLAN=" + plan.string()}, bin / "zelvor_tor_host", args));
  }
};

// Plan steps that end every watched run: a marker on each stream, so that a
// test knows the watcher has handled all that came before, then a wait.
std::vector<std::string> with_markers(std::vector<std::string> steps) {
  steps.push_back("out MARK-OUT");
  steps.push_back("err MARK-ERR");
  steps.push_back("hang");
  return steps;
}

bool wait_markers(Running& r) {
  return r.wait_until([](Running& x) {
    return Running::has(x.out, "Tor stdout: MARK-OUT") && Running::has(x.err, "Tor stderr: MARK-ERR");
  });
}

// Starts the host on `steps` and the markers; once its watcher has handled
// them all, the Tor child's pid as the host recorded it (none before that).
struct Watched {
  std::unique_ptr<Running> host;
  std::optional<pid_t> tor_pid;
};
Watched start_past_markers(Install& inst, std::vector<std::string> steps) {
  inst.set_plan(with_markers(std::move(steps)));
  Watched w{inst.start(), std::nullopt};
  if (wait_markers(*w.host)) w.tor_pid = recorded_tor_pid(inst.local);
  return w;
}

struct WatchCase {
  const char* name;
  std::vector<std::string> steps;
  long ready_events;
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
};

TEST(Tor, WatcherEchoesEveryLineAndReportsTheBootstrapOnce) {
  const std::string needle_line = "Jan 01 00:00:00.000 [notice] Bootstrapped 100% (done): Done";
  const std::vector<WatchCase> cases = {
      {"stdout",
       {"out Jan 01 [notice] Opening Socks listener on 127.0.0.1:9050", "out " + needle_line},
       1,
       {"Tor stdout: Jan 01 [notice] Opening Socks listener on 127.0.0.1:9050",
        "Tor stdout: " + needle_line, "Tor bootstrapped (stdout) - emitted tor-ready event"},
       {}},
      {"stderr",
       {"err " + needle_line},
       1,
       {"Tor bootstrapped (stderr) - emitted tor-ready event"},
       {"Tor stderr: " + needle_line}},
      {"several matches on both streams",
       {"out Bootstrapped 100% first", "out Bootstrapped 100% second", "err Bootstrapped 100% third"},
       1,
       {"Tor stdout: Bootstrapped 100% first", "Tor stdout: Bootstrapped 100% second"},
       {"Tor stderr: Bootstrapped 100% third"}},
      {"other case, split over lines, short of 100",
       {"out bootstrapped 100%", "out Bootstrapped", "out 100%", "err Bootstrapped 99%",
        "out Bootstrapped 100"},
       0,
       {"Tor stdout: bootstrapped 100%", "Tor stdout: Bootstrapped", "Tor stdout: 100%",
        "Tor stdout: Bootstrapped 100"},
       {"Tor stderr: Bootstrapped 99%"}},
      {"a line split across writes",
       {"outpart Bootstrapped 10", "outpart 0% (do", "out ne)"},
       1,
       {"Tor stdout: Bootstrapped 100% (done)"},
       {}},
      {"invalid UTF-8 is echoed with U+FFFD and watching goes on",
       {"outhex 41ff42c3", "out Bootstrapped 100%"},
       1,
       {"Tor stdout: A\xEF\xBF\xBD" "B\xEF\xBF\xBD", "Tor stdout: Bootstrapped 100%"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install inst;
    auto [host, tor_pid] = start_past_markers(inst, c.steps);
    ASSERT_TRUE(tor_pid.has_value());
    EXPECT_TRUE(zelvor::test::process_alive(*tor_pid));
    host->send("exit\n");
    host->finish();
    EXPECT_EQ(host->exit_code, 0);

    EXPECT_EQ(Running::count(host->out, kTrue), c.ready_events);
    EXPECT_EQ(count_prefix(host->out, "Tor bootstrapped ("), c.ready_events);
    EXPECT_EQ(Running::count(host->out, kFalse), 0);
    // Killed at exit: that end is no failure to report.
    EXPECT_EQ(count_prefix(host->err, kEndedEarly), 0);
    for (const auto& l : c.stdout_lines) EXPECT_TRUE(Running::has(host->out, l)) << l;
    for (const auto& l : c.stderr_lines) EXPECT_TRUE(Running::has(host->err, l)) << l;
    // Output lines go to the stream they came from.
    EXPECT_EQ(count_prefix(host->out, "Tor stderr: "), 0);
    EXPECT_EQ(count_prefix(host->err, "Tor stdout: "), 0);
    // The event comes before its stdout line.
    if (c.ready_events) {
      auto ev = std::find(host->out.begin(), host->out.end(), kTrue);
      auto line = std::find_if(host->out.begin(), host->out.end(),
                               [](const std::string& l) { return l.rfind("Tor bootstrapped (", 0) == 0; });
      EXPECT_LT(ev, line);
    }

    // Killed at exit, with both exit lines in order.
    auto exiting = std::find(host->out.begin(), host->out.end(), kExiting);
    auto killed = std::find(host->out.begin(), host->out.end(), kKilled);
    ASSERT_NE(exiting, host->out.end());
    ASSERT_NE(killed, host->out.end());
    EXPECT_LT(exiting, killed);
    EXPECT_EQ(Running::count(host->out, kExiting), 1);
    EXPECT_TRUE(zelvor::test::wait_gone(*tor_pid));
    EXPECT_FALSE(fs::exists(inst.local / zelvor::app::kTorPidFileName));
  }
}

TEST(Tor, AMissingOrUnusableSidecarReportsFalse) {
  struct Case {
    Install::Tor tor;
    std::string error;
  };
  for (const auto& c :
       {Case{Install::Tor::Missing,
             "Error spawning Tor sidecar: No such file or directory (os error 2)"},
        Case{Install::Tor::NotExecutable, "Error spawning Tor sidecar: Permission denied (os error 13)"}}) {
    SCOPED_TRACE(c.error);
    Install inst(c.tor);
    auto host = inst.start();
    ASSERT_TRUE(host->wait_for_out("SETUP-DONE"));
    host->send("exit\n");
    host->finish();
    // "false" is emitted during the start, before it returns.
    EXPECT_EQ(host->out, (std::vector<std::string>{kFalse, "SETUP-DONE", kExiting}));
    EXPECT_EQ(host->err, (std::vector<std::string>{c.error}));
    EXPECT_FALSE(fs::exists(inst.local / zelvor::app::kTorPidFileName));
  }
}

TEST(Tor, ATorThatEndedByItselfIsStartedAgainAndStillGetsBothExitLines) {
  Install inst;
  inst.set_plan({"out Bootstrapped 100%", "exit 0"}, 1);
  inst.set_plan({"out Bootstrapped 100%", "hang"}, 2);
  auto host = inst.start({"20", "100", "6"});
  Watchdog guard(host->pid(), std::chrono::seconds(20));
  ASSERT_TRUE(host->wait_for_out("SETUP-DONE"));
  pid_t pid = -1;
  for (const auto& l : host->out)
    if (l.rfind("TOR-PID ", 0) == 0) pid = std::stoi(l.substr(8));
  ASSERT_GT(pid, 0);
  // The fake ends by itself after its bootstrap; the page is told Tor is
  // down, and the next start's bootstrap tells it Tor is back.
  ASSERT_TRUE(host->wait_until([](Running& r) { return Running::count(r.out, kTrue) == 2; }));
  ASSERT_TRUE(zelvor::test::wait_gone(pid));
  auto second = recorded_tor_pid(inst.local);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, pid);
  EXPECT_TRUE(zelvor::test::process_alive(*second));
  host->send("exit\n");
  host->finish();
  EXPECT_EQ(inst.starts(), 2);
  std::vector<std::string> events;
  for (const auto& l : host->out)
    if (l.rfind("EVENT ", 0) == 0) events.push_back(l);
  EXPECT_EQ(events, (std::vector<std::string>{kTrue, kFalse, kTrue}));
  EXPECT_TRUE(Running::has(host->err, "Tor ended (exit status 0) - emitted tor-ready event (false)"));
  EXPECT_TRUE(Running::has(host->err, std::string(kRestartIn) + "20 ms"));
  EXPECT_EQ(count_prefix(host->err, kEndedEarly), 0);
  EXPECT_TRUE(Running::has(host->out, kExiting));
  EXPECT_TRUE(Running::has(host->out, kKilled));
  EXPECT_TRUE(zelvor::test::wait_gone(*second));
  EXPECT_FALSE(fs::exists(inst.local / zelvor::app::kTorPidFileName));
}

// A Tor child killed while the program runs (the out-of-memory killer, a
// user's kill) comes back, with the program's own restart policy.
TEST(Tor, AKilledTorIsStartedAgainAndBootstrapsAgain) {
  Install inst;
  inst.set_plan({"out Bootstrapped 100%", "hang"});
  auto host = inst.start();
  Watchdog guard(host->pid(), std::chrono::seconds(30));
  ASSERT_TRUE(host->wait_for_out(kTrue));
  auto first = recorded_tor_pid(inst.local);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  ASSERT_TRUE(host->wait_for_out(kFalse));
  ASSERT_TRUE(host->wait_until([](Running& r) { return Running::count(r.out, kTrue) == 2; }));
  auto second = recorded_tor_pid(inst.local);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(zelvor::test::process_alive(*second));
  EXPECT_TRUE(Running::has(host->err, "Tor ended (killed by signal 9) - emitted tor-ready event (false)"));
  EXPECT_TRUE(Running::has(host->err, std::string(kRestartIn) + "1000 ms"));
  // Killed again: it comes back again (a bootstrap in between starts the count afresh).
  ASSERT_EQ(::kill(*second, SIGKILL), 0);
  ASSERT_TRUE(host->wait_until([](Running& r) { return Running::count(r.out, kTrue) == 3; }));
  host->send("exit\n");
  host->finish();
  EXPECT_EQ(inst.starts(), 3);
  EXPECT_TRUE(zelvor::test::wait_gone(*second));
  auto third = recorded_tor_pid(inst.local);
  EXPECT_FALSE(third.has_value());
}

// A Tor that cannot run (its port held by another program, a broken
// installation) is started a bounded number of times, with growing waits,
// and then left: the page was told once that Tor is down.
TEST(Tor, StartsThatEndBeforeTheirBootstrapAreBounded) {
  Install inst;
  inst.set_plan({"err [warn] Could not bind to 127.0.0.1:9050: Address already in use", "exit 1"});
  auto host = inst.start({"10", "40", "5"});
  Watchdog guard(host->pid(), std::chrono::seconds(30));
  const std::string gave_up =
      "Tor ended 5 times in a row before it bootstrapped; it is not started again";
  ASSERT_TRUE(host->wait_for_err(gave_up));
  // Nothing starts after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(inst.starts(), 5);
  host->send("exit\n");
  host->finish();
  EXPECT_EQ(inst.starts(), 5);
  EXPECT_EQ(Running::count(host->out, kFalse), 1);
  EXPECT_EQ(Running::count(host->out, kTrue), 0);
  EXPECT_EQ(count_prefix(host->err, kEndedEarly), 5);
  EXPECT_TRUE(Running::has(host->err, std::string(kEndedEarly) + "exit status 1) - emitted tor-ready event (false)"));
  // The waits grow from the first to the longest.
  std::vector<std::string> waits;
  for (const auto& l : host->err)
    if (l.rfind(kRestartIn, 0) == 0) waits.push_back(l.substr(std::string(kRestartIn).size()));
  EXPECT_EQ(waits, (std::vector<std::string>{"10 ms", "20 ms", "40 ms", "40 ms"}));
  EXPECT_TRUE(Running::has(host->out, kExiting));
}

// A Tor program that is gone when Tor is started again (an update under way,
// say) counts as a start that failed: the next ones are tried all the same.
TEST(Tor, AStartThatCannotSpawnCountsAsFailedAndTheNextIsTried) {
  Install inst;
  inst.set_plan({"out Bootstrapped 100%", "hang"});
  auto host = inst.start({"20", "40", "3"});
  Watchdog guard(host->pid(), std::chrono::seconds(20));
  ASSERT_TRUE(host->wait_for_out(kTrue));
  auto first = recorded_tor_pid(inst.local);
  ASSERT_TRUE(first.has_value());
  fs::remove(inst.bin / "tor");
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  ASSERT_TRUE(host->wait_for_err("Tor ended 3 times in a row before it bootstrapped; it is not started again"));
  host->send("exit\n");
  host->finish();
  EXPECT_EQ(Running::count(host->err, "Error spawning Tor sidecar: No such file or directory (os error 2)"), 3);
  EXPECT_EQ(inst.starts(), 1);
}

// The exit during a wait before a restart: nothing is started after it.
TEST(Tor, NoStartAfterTheExit) {
  Install inst;
  inst.set_plan({"out Bootstrapped 100%", "exit 2"}, 1);
  inst.set_plan({"out Bootstrapped 100%", "hang"});
  auto host = inst.start({"500", "500", "6"});
  Watchdog guard(host->pid(), std::chrono::seconds(20));
  ASSERT_TRUE(host->wait_for_err(std::string(kRestartIn) + "500 ms"));
  host->send("exit\n");
  host->finish();
  EXPECT_EQ(host->exit_code, 0);
  EXPECT_EQ(inst.starts(), 1);
}

// A Tor that ends before its bootstrap (typically: another program already
// holds 127.0.0.1:9050, so it cannot open its SOCKS port) is reported to the
// page as "tor-ready" false, once, with its exit status on standard error.
TEST(Tor, ATorThatEndsBeforeBootstrappingIsReportedAsFalseOnceWithItsStatus) {
  struct Case {
    std::vector<std::string> steps;
    std::string status;
  };
  for (const auto& c : std::vector<Case>{
           {{"err [warn] Could not bind to 127.0.0.1:9050: Address already in use. Is Tor already running?",
             "exit 1"},
            "exit status 1"},
           {{"out Bootstrapped 99%", "exit 7"}, "exit status 7"},
           {{"exit 0"}, "exit status 0"},
       }) {
    SCOPED_TRACE(c.status);
    Install inst;
    inst.set_plan(c.steps, 1);
    // The start after it neither bootstraps nor ends.
    inst.set_plan({"out Bootstrapped 5%", "hang"});
    auto host = inst.start();
    Watchdog guard(host->pid(), std::chrono::seconds(20));
    const std::string line =
        std::string(kEndedEarly) + c.status + ") - emitted tor-ready event (false)";
    ASSERT_TRUE(host->wait_for_err(line));
    host->send("exit\n");
    host->finish();
    EXPECT_EQ(host->exit_code, 0);
    EXPECT_EQ(Running::count(host->out, kFalse), 1);
    EXPECT_EQ(Running::count(host->out, kTrue), 0);
    EXPECT_EQ(count_prefix(host->err, kEndedEarly), 1);
    EXPECT_TRUE(Running::has(host->out, kExiting));
    EXPECT_TRUE(Running::has(host->out, kKilled));
  }
}

TEST(Tor, ATorKilledBeforeBootstrappingIsReportedWithTheSignal) {
  Install inst;
  inst.set_plan({"hang"}, 2);
  auto [host, tor_pid] = start_past_markers(inst, {});
  ASSERT_TRUE(tor_pid.has_value());
  ASSERT_EQ(::kill(*tor_pid, SIGTERM), 0);
  Watchdog guard(host->pid(), std::chrono::seconds(20));
  ASSERT_TRUE(host->wait_for_err(std::string(kEndedEarly) +
                                 "killed by signal 15) - emitted tor-ready event (false)"));
  host->send("exit\n");
  host->finish();
  EXPECT_EQ(Running::count(host->out, kFalse), 1);
  EXPECT_EQ(Running::count(host->out, kTrue), 0);
}

// ---- the Tor child ends with its host ----------------------------------------------------

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (zelvor::test::process_alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::usleep(2000);
  }
  return true;
}

TEST(Tor, AHostKilledWithSigkillTakesItsTorChildAlong) {
  Install inst;
  auto [host, tor_pid] = start_past_markers(inst, {});
  ASSERT_TRUE(tor_pid.has_value());
  ASSERT_TRUE(zelvor::test::process_alive(*tor_pid));
  ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
  EXPECT_TRUE(gone_within(*tor_pid, std::chrono::seconds(1)));
  host->finish();
}

// The processes that run the program `exe`.
std::vector<pid_t> processes_of(const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto target = fs::read_symlink(e.path() / "exe", ec);
    if (ec || target != exe) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (zelvor::test::process_alive(pid)) out.push_back(pid);
  }
  return out;
}

// A host killed at any moment of the Tor start, the spawn itself included,
// leaves no Tor behind (the child checks whether its parent already died).
TEST(Tor, AHostKilledWhileItStartsTorLeavesNoTorBehind) {
  Install inst;
  inst.set_plan({"out up", "hang"});
  const fs::path tor = fs::canonical(inst.bin / "tor");
  // How long a start takes here, up to its Tor running.
  std::chrono::microseconds start_time{0};
  {
    auto t0 = std::chrono::steady_clock::now();
    auto host = inst.start();
    ASSERT_TRUE(host->wait_for_out("SETUP-DONE"));
    start_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    host->send("exit\n");
    host->finish();
  }
  // Kills spread from the very start to well after the spawn.
  constexpr int kRuns = 40;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    auto host = inst.start();
    std::this_thread::sleep_for(start_time * 3 / 2 * i / kRuns);
    ::kill(host->pid(), SIGKILL);
    host->finish();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::vector<pid_t> left;
    do {
      left = processes_of(tor);
      if (left.empty()) break;
      ::usleep(5000);
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_TRUE(left.empty()) << left.size() << " Tor processes outlived their host";
    for (pid_t p : left) ::kill(p, SIGKILL);
  }
}

// ---- stale children of an earlier run ---------------------------------------------------

std::unique_ptr<Running> start_fake(const fs::path& program, const fs::path& plan) {
  auto r = std::make_unique<Running>(
      zelvor::test::with_env({"FAKE_TOR_PLAN=" + plan.string()}, program, {}));
  return r;
}

pid_t dead_pid() {
  Running r({"/bin/true", {}});
  pid_t pid = r.pid();
  r.finish();
  return pid;
}

TEST(StaleTor, OnlyTheRecordedChildOfAFinishedRunIsEnded) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  fs::create_directories(tmp / "other");
  fs::create_directories(tmp / "local");
  zelvor::test::copy_executable(ZELVOR_FAKE_TOR, tmp / "bin" / "tor");
  zelvor::test::copy_executable(ZELVOR_FAKE_TOR, tmp / "other" / "tor");
  zelvor::test::write_file(tmp / "plan", "out up\nhang\n");
  const pid_t gone_host = dead_pid();
  const fs::path pid_file = tmp / "local" / zelvor::app::kTorPidFileName;

  enum class Who { OurTor, OtherTor };
  struct Case {
    const char* name;
    Who who;
    bool wrong_start;
    bool host_alive;
    bool garbage;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"our sidecar, its run is over", Who::OurTor, false, false, false, true},
      {"a tor from another directory", Who::OtherTor, false, false, false, false},
      {"a recycled pid (other start time)", Who::OurTor, true, false, false, false},
      {"the recording run still runs", Who::OurTor, false, true, false, false},
      {"an unreadable record", Who::OurTor, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = start_fake(tmp / (c.who == Who::OurTor ? "bin" : "other") / "tor", tmp / "plan");
    ASSERT_TRUE(proc->wait_for_out("up"));
    pid_t pid = proc->pid();
    std::ostringstream rec;
    if (c.garbage) {
      rec << "tor " << pid << "\n";
    } else {
      rec << pid << ' ' << (start_time(pid) + (c.wrong_start ? 1 : 0)) << ' '
          << (c.host_alive ? ::getpid() : gone_host) << ' '
          << (c.host_alive ? start_time(::getpid()) : 0) << '\n';
    }
    zelvor::test::write_file(pid_file, rec.str());
    auto ended = zelvor::app::end_stale_tor(tmp / "local", tmp / "bin" / "tor");
    EXPECT_EQ(ended.has_value(), c.ends);
    EXPECT_EQ(zelvor::test::process_alive(pid), !c.ends);
    if (c.ends) {
      EXPECT_EQ(*ended, pid);
      EXPECT_FALSE(fs::exists(pid_file));
    }
    proc->kill();
    proc->finish();
  }
  // A record of a process that has ended is dropped.
  zelvor::test::write_file(pid_file, std::to_string(dead_pid()) + " 1 " +
                                         std::to_string(gone_host) + " 1\n");
  EXPECT_FALSE(zelvor::app::end_stale_tor(tmp / "local", tmp / "bin" / "tor").has_value());
  EXPECT_FALSE(fs::exists(pid_file));
}

// A Tor child that outlived an earlier run (the run of a build before the
// child was tied to its host, or one whose child escaped) is ended by the
// next start, through the pid record; another Tor is not.
TEST(StaleTor, AChildLeftByAnEarlierRunIsEndedAndAnUnrelatedTorIsNot) {
  Install inst;
  inst.set_plan({"out up", "hang"});
  // The left-over child: our sidecar, recorded for a run that has ended.
  auto stale = start_fake(inst.bin / "tor", inst.plan);
  ASSERT_TRUE(stale->wait_for_out("up"));
  fs::create_directories(inst.local);
  const pid_t gone_host = dead_pid();
  zelvor::test::write_file(inst.local / zelvor::app::kTorPidFileName,
                           std::to_string(stale->pid()) + " " + std::to_string(start_time(stale->pid())) +
                               " " + std::to_string(gone_host) + " 0\n");

  // Somebody else's Tor: the same program under the name tor elsewhere.
  TempDir elsewhere;
  zelvor::test::copy_executable(ZELVOR_FAKE_TOR, elsewhere / "tor");
  zelvor::test::write_file(elsewhere / "plan", "out up\nhang\n");
  auto unrelated = start_fake(elsewhere / "tor", elsewhere / "plan");
  ASSERT_TRUE(unrelated->wait_for_out("up"));

  inst.set_plan(with_markers({}));
  auto second = inst.start();
  ASSERT_TRUE(second->wait_for_out("SETUP-DONE"));
  EXPECT_FALSE(zelvor::test::process_alive(stale->pid()));
  EXPECT_TRUE(zelvor::test::process_alive(unrelated->pid()));
  ASSERT_TRUE(wait_markers(*second));
  auto fresh = recorded_tor_pid(inst.local);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, stale->pid());
  second->send("exit\n");
  second->finish();
  EXPECT_TRUE(zelvor::test::wait_gone(*fresh));
  EXPECT_TRUE(zelvor::test::process_alive(unrelated->pid()));
  unrelated->kill();
  unrelated->finish();
  stale->finish();
}

TEST(Tor, BootstrapLineTest) {
  struct Case {
    std::string line;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"Bootstrapped 100%", true},
                                         {"x Bootstrapped 100% (done): Done", true},
                                         {"Bootstrapped 100", false},
                                         {"bootstrapped 100%", false},
                                         {"BOOTSTRAPPED 100%", false},
                                         {"Bootstrapped  100%", false},
                                         {"", false}})
    EXPECT_EQ(zelvor::app::is_bootstrap_line(c.line), c.match) << c.line;
}

TEST(Tor, ExitHandlerKillsOnlyAtExitAndNotThroughAPoisonedSlot) {
  // The exit handler with a poisoned slot writes only its first line and
  // leaves the child alone.
  auto sp = zelvor::app::proc::spawn({"/bin/sh", {"-c", "exec sleep 1000"}});
  ASSERT_TRUE(sp);
  pid_t sleeper = sp.value->child.pid();
  auto slot = std::make_shared<zelvor::app::TorChildSlot>();
  slot->child.emplace(std::move(sp.value->child));
  slot->poisoned = true;
  struct NullPaths : zelvor::shell::PathResolver {
    zelvor::shell::Result<fs::path> app_data_dir() const override { return {std::nullopt, "x"}; }
    zelvor::shell::Result<fs::path> app_local_data_dir() const override { return {std::nullopt, "x"}; }
  };
  struct App : zelvor::shell::AppHandle {
    NullPaths p;
    zelvor::shell::ManagedState s;
    bool emit(const std::string&, const zelvor::shell::Json&) override { return true; }
    bool emit_kept(const std::string&, const zelvor::shell::Json&) override { return true; }
    const zelvor::shell::PathResolver& paths() const override { return p; }
    zelvor::shell::ManagedState& state() override { return s; }
  } app;
  testing::internal::CaptureStdout();
  // Other run events do nothing at all.
  zelvor::app::on_app_exit(app, zelvor::shell::RunEvent::Ready, slot);
  zelvor::app::on_app_exit(app, zelvor::shell::RunEvent::ExitRequested, slot);
  zelvor::app::on_app_exit(app, zelvor::shell::RunEvent::Exit, slot);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, std::string(kExiting) + "\n");
  EXPECT_TRUE(slot->child.has_value());
  EXPECT_TRUE(zelvor::test::process_alive(sleeper));
  // Clean up: unpoison and exit again, which kills it.
  slot->poisoned = false;
  testing::internal::CaptureStdout();
  zelvor::app::on_app_exit(app, zelvor::shell::RunEvent::Exit, slot);
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, std::string(kExiting) + "\n" + kKilled + "\n");
  auto rx = std::move(sp.value->rx);
  while (rx.recv()) {
  }
  EXPECT_TRUE(zelvor::test::wait_gone(sleeper));
  EXPECT_FALSE(slot->child.has_value());
}

}  // namespace
