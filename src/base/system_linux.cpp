/*
 * Wraps the Linux calls for page size, heap trimming, thread name and thread priority, ignoring
 * failures of the last two.
 */
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/system.h"

namespace vesk::sys {

std::size_t pageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

void trimHeap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// Linux refuses a name over 15 characters and keeps the old one.
void nameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// A thread's own nice value on Linux.
void lowestThreadPriority() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19); }

}  // namespace vesk::sys
