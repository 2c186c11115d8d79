// Work handed to the GLib main loop, on which every WebKit and GTK call of
// the shell runs.
#pragma once

#include <functional>

namespace zelvor::shell {

// Runs `fn` on the main loop: at once when the calling thread is running
// the loop, otherwise queued for it. Never runs `fn` on another thread.
// False when the loop no longer takes work.
bool post_to_main(std::function<void()> fn);

}  // namespace zelvor::shell
