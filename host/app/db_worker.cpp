#include <zelvor/app/db_worker.hpp>

#include <pthread.h>

#include <exception>
#include <iostream>

namespace zelvor::app {

DbWorker::DbWorker() {
  thread_ = std::thread([this] { loop(); });
  pthread_setname_np(thread_.native_handle(), "zelvor-db");
}

DbWorker::~DbWorker() { finish(); }

bool DbWorker::submit(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void DbWorker::finish() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Only the first caller joins; the thread is never joined from itself.
  std::lock_guard join_lock(join_mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DbWorker::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and everything queued has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A job answers its own failures; one that still throws must not end
    // the thread (and the program) or the jobs behind it.
    try {
      job();
    } catch (const std::exception& e) {
      std::cerr << "[DB] A database command failed on its thread: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "[DB] A database command failed on its thread" << std::endl;
    }
  }
}

}  // namespace zelvor::app
