// The lock of the folders and the channel beside it through which a second
// start asks the running program to bring its window to the front.
#include <zelvor/app/instance_lock.hpp>

#include "proc_helpers.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

namespace {

using zelvor::app::InstanceLock;
using zelvor::app::ask_running_to_raise;
using zelvor::test::TempDir;
namespace fs = std::filesystem;

TEST(InstanceLock, ASecondLockNamesTheHeldFolderAndItsOwnerIsAskedToRaise) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data", local = tmp.path() / "local";
  auto first = InstanceLock::acquire({data, local});
  ASSERT_TRUE(first) << first.error;
  std::atomic<int> asked{0};
  ASSERT_EQ(first.value->listen([&] { return ++asked, zelvor::app::RaiseAnswer::Raised; }), std::nullopt);
  for (const auto& dir : {data, local}) {
    struct stat st{};
    ASSERT_EQ(::lstat((dir / zelvor::app::kInstanceSocketName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // Another local folder, the same data folder: the data folder is held.
  fs::path held;
  auto second = InstanceLock::acquire({data, tmp.path() / "other"}, &held);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error, "Zelvor is already running with the folder " + data.string());
  EXPECT_EQ(held, data);
  EXPECT_TRUE(ask_running_to_raise(held));
  EXPECT_TRUE(ask_running_to_raise(local));
  EXPECT_EQ(asked.load(), 2);

  // Once it stops listening (it is ending), a second start hears nothing.
  first.value->stop_listening();
  EXPECT_FALSE(fs::exists(data / zelvor::app::kInstanceSocketName));
  EXPECT_FALSE(ask_running_to_raise(data));
  EXPECT_EQ(asked.load(), 2);
}

TEST(InstanceLock, NoAnswerWhenTheWindowCannotBeRaised) {
  TempDir tmp;
  auto lock = InstanceLock::acquire({tmp.path()});
  ASSERT_TRUE(lock);
  ASSERT_EQ(lock.value->listen([] { return zelvor::app::RaiseAnswer::Refused; }), std::nullopt);
  auto r = ask_running_to_raise(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error, "the running program did not take the request");
}

// A program on its way out says so; the second start hears which.
TEST(InstanceLock, TheAnswerSaysWhetherTheWindowComesUpOrTheProgramIsClosing) {
  TempDir tmp;
  auto lock = InstanceLock::acquire({tmp.path()});
  ASSERT_TRUE(lock);
  std::atomic<zelvor::app::RaiseAnswer> answer{zelvor::app::RaiseAnswer::Raised};
  ASSERT_EQ(lock.value->listen([&] { return answer.load(); }), std::nullopt);
  for (auto a : {zelvor::app::RaiseAnswer::Raised, zelvor::app::RaiseAnswer::Closing, zelvor::app::RaiseAnswer::Raised}) {
    answer = a;
    auto r = ask_running_to_raise(tmp.path());
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(*r.value, a);
  }
}

// A holder of the lock that takes no connections (stopped, hung): a second
// start is told so within moments, never held up by it.
TEST(InstanceLock, AHolderThatTakesNoConnectionsDoesNotHoldUpASecondStart) {
  TempDir tmp;
  const fs::path name = tmp.path() / zelvor::app::kInstanceSocketName;
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Far more asks than its queue of connections holds; none is accepted,
  // and each comes back (a blocking connection would wait for ever).
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(ask_running_to_raise(tmp.path())) << i;
  ::close(listener);
}

// A socket left behind by a program that was killed is replaced by the next
// holder of the lock; without a holder nobody answers.
TEST(InstanceLock, ASocketLeftBehindIsReplaced) {
  TempDir tmp;
  const fs::path name = tmp.path() / zelvor::app::kInstanceSocketName;
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  EXPECT_FALSE(ask_running_to_raise(tmp.path()));
  auto lock = InstanceLock::acquire({tmp.path()});
  ASSERT_TRUE(lock);
  int asked = 0;
  ASSERT_EQ(lock.value->listen([&] { return ++asked, zelvor::app::RaiseAnswer::Raised; }), std::nullopt);
  EXPECT_TRUE(ask_running_to_raise(tmp.path()));
  EXPECT_EQ(asked, 1);
}

// The listener takes its one fixed request and nothing else.
TEST(InstanceLock, AnythingButTheRequestGetsNothing) {
  TempDir tmp;
  auto lock = InstanceLock::acquire({tmp.path()});
  ASSERT_TRUE(lock);
  std::atomic<int> asked{0};
  ASSERT_EQ(lock.value->listen([&] { return ++asked, zelvor::app::RaiseAnswer::Raised; }), std::nullopt);
  const std::string request = "zelvor: bring the window to the front\n";
  const std::string tries[] = {"", "zelvor: bring the window", "zelvor: bring the window to the front!",
                               "hello\n", std::string(100000, 'x')};
  for (const auto& bytes : tries) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (tmp.path() / zelvor::app::kInstanceSocketName).c_str());
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!bytes.empty()) (void)!::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(s, SHUT_WR);
    char buf[64];
    EXPECT_LE(::recv(s, buf, sizeof buf, 0), 0) << bytes.substr(0, 40);
    ::close(s);
  }
  EXPECT_EQ(asked.load(), 0);
  EXPECT_TRUE(ask_running_to_raise(tmp.path()));
  EXPECT_EQ(asked.load(), 1);
}

}  // namespace
