// The thread on which the database commands run. Opening the database
// derives its key from the passphrase (hundreds of thousands of hash rounds,
// up to seconds of a core on a busy machine) and a query can wait on the
// disk; none of that may hold the window's loop, which also carries WebKit's
// own messages. The commands run here one after another in the order they
// came, so a command sent after db_init still finds the database open, and
// their answers go back through their responders (which hand them to the
// main loop).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zelvor::app {

class DbWorker {
 public:
  DbWorker();
  ~DbWorker();
  DbWorker(const DbWorker&) = delete;
  DbWorker& operator=(const DbWorker&) = delete;

  // Queues `job` behind the ones before it. False once the worker has
  // finished: the caller then runs the job itself.
  bool submit(std::function<void()> job);

  // Runs every job queued so far, then ends the thread; later jobs are
  // refused. Returns when the last one has run. Safe to call twice.
  void finish();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::mutex join_mu_;
  std::thread thread_;
};

}  // namespace zelvor::app
