#include <pthread.h>
#include <unistd.h>

#include "base/system.h"

namespace vesk::sys {

std::size_t pageSize() {
  static const std::size_t page = static_cast<std::size_t>(::getpagesize());
  return page;
}

// The system allocator gives free pages back by itself.
void trimHeap() {}

void nameThread(const char* name) { ::pthread_setname_np(name); }

// Priorities are the whole process's here; the thread keeps the default.
void lowestThreadPriority() {}

}  // namespace vesk::sys
