// A watch over the memory the program hands back: while it runs, every block
// freed through operator delete is searched for a marker text, as bytes and
// widened to 16- and 32-bit units (the forms a reader's buffers keep text
// in). Linking freed_memory.cpp into a test program replaces the global
// operator new and delete of that program.
#pragma once

#include <string_view>

namespace zelvor::test::freed {

// Starts watching for `marker` (at most 64 bytes).
void watch(std::string_view marker);
// Stops watching; gives how many freed blocks held the marker.
int stop();

}  // namespace zelvor::test::freed
