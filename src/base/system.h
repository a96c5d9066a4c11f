// Calls about this process's own memory and threads whose form differs by
// system: one file per system (system_linux.cpp, system_darwin.cpp).
#pragma once

#include <cstddef>

namespace vesk::sys {

// The size of a memory page.
std::size_t pageSize();

// Gives the free pages at the top of the C library's heap back to the
// system, where the C library keeps them otherwise (glibc).
void trimHeap();

// Names the calling thread, as debuggers and `top -H` show it (at most 15
// characters).
void nameThread(const char* name);

// Moves the calling thread alone to the lowest priority, where the system
// has one per thread.
void lowestThreadPriority();

}  // namespace vesk::sys
