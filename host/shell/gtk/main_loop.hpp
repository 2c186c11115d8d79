// Work handed to the GLib main loop, on which every WebKit and GTK call of
// the shell runs.
#pragma once

#include <functional>

namespace zelvor::shell {

// Runs `fn` on the main loop: at once when the calling thread is running
// the loop, otherwise queued for it. Never runs `fn` on another thread.
// False when the loop no longer takes work.
bool post_to_main(std::function<void()> fn);

// The thread that runs the window's loop (the one that set GTK up). Until
// it is marked, every thread counts as it.
void mark_main_thread();
bool on_main_thread();
// Says where a use of WebKit or GTK was made off that thread and ends the
// program. The text goes to standard error and, when
// ZELVOR_THREAD_CHECK_LOG names a file, is added to that file.
[[noreturn]] void main_thread_check_failed(const char* where, const char* file, int line);

}  // namespace zelvor::shell

// Every place that uses WebKit or GTK beyond taking or counting a reference
// says so with this check. A build with ZELVOR_THREAD_CHECKS (the
// AddressSanitizer build has them) ends the program when the place is
// reached on another thread; any other build compiles it to nothing.
#ifdef ZELVOR_THREAD_CHECKS
#define ZELVOR_ON_MAIN_THREAD(where) \
  (::zelvor::shell::on_main_thread() ? (void)0 : ::zelvor::shell::main_thread_check_failed(where, __FILE__, __LINE__))
#else
#define ZELVOR_ON_MAIN_THREAD(where) ((void)0)
#endif
