// A small child-process facility: finds a helper program that lies beside
// the running executable, starts it with piped standard streams, and delivers
// its output line by line as events on a channel that reader threads fill.
#pragma once

#include <zelvor/shell/app.hpp>

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::app::proc {

// "<strerror text> (os error N)" for an errno value.
std::string os_error_text(int err);

enum class EventKind { Stderr, Stdout, Error, Terminated };

// One output event of a child. For Stderr/Stdout, `data` is the raw bytes
// of one line without its line end ("\n" or "\r\n"). For Error it is the
// text of a read failure. For Terminated, `code` holds the exit status or
// `signal` the signal that ended the child.
struct Event {
  EventKind kind = EventKind::Stdout;
  std::string data;
  std::optional<int> code;
  std::optional<int> signal;
};

// Splits a byte stream into lines. Feed chunks as they are read; complete
// lines come out in order. `finish` gives the last unterminated line, if any.
class LineSplitter {
 public:
  std::vector<std::string> feed(std::string_view chunk);
  std::optional<std::string> finish();

 private:
  std::string pending_;
};

// Multi-producer, single-consumer channel of events. It ends when every
// sender has closed and the queue is drained.
class Channel {
 public:
  explicit Channel(int senders) : senders_(senders) {}
  void send(Event ev);
  void close_sender();
  // Blocks until an event arrives; nullopt once the channel has ended.
  std::optional<Event> recv();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  int senders_;
};

// Receiving end of a child's output events.
class EventReceiver {
 public:
  EventReceiver() = default;
  explicit EventReceiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  std::optional<Event> recv() { return ch_ ? ch_->recv() : std::nullopt; }

 private:
  std::shared_ptr<Channel> ch_;
};

// Process bookkeeping shared by a Child handle and the thread that reaps the
// process, so that a kill never reaches a pid that was already reaped.
struct ProcessState {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
};

// Handle of a running child. Destroying it closes the host's end of the
// child's standard input and nothing else: the process runs on.
class Child {
 public:
  Child(std::shared_ptr<ProcessState> st, int stdin_fd);
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const;
  // Writes to the child's standard input; false when that fails.
  bool write_stdin(std::string_view bytes);
  // Sends SIGKILL unless the process has already been reaped. Consumes the
  // handle. Returns an error text on failure.
  zelvor::shell::Result<bool> kill() &&;

 private:
  std::shared_ptr<ProcessState> st_;
  int stdin_fd_ = -1;
};

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  // The child is tied to the life of the host: it is killed (SIGKILL) when
  // the host ends in any way, a SIGKILL of the host included, and it does
  // not start at all when the host has already ended. The kernel ties it to
  // the thread that spawns it, so spawn such a child from a thread that
  // lives as long as the host (the main thread).
  bool end_with_host = false;
};

// The directory of the running executable (from /proc/self/exe).
zelvor::shell::Result<std::filesystem::path> executable_dir();

// The program `name` in the directory of the running executable. Does not
// test whether the file exists.
zelvor::shell::Result<Command> sidecar(const std::string& name);

struct Spawned {
  EventReceiver rx;
  Child child;
};

// Starts the command with the host's environment and working directory, its
// three standard streams piped. Fails with the operating-system error text
// (for example when the program does not exist).
zelvor::shell::Result<Spawned> spawn(const Command& cmd);

}  // namespace zelvor::app::proc
