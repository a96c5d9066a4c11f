#include <sys/syscall.h>
#include <unistd.h>

#include "base/process_os.h"

namespace vesk::process::os {

namespace {

// close_range when the kernel has it (5.9 and later), else one by one.
void closeRange(unsigned first, unsigned last, int limit) {
  if (first > last) return;
#if defined(SYS_close_range)
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(limit); ++fd) close(static_cast<int>(fd));
}

}  // namespace

void closeFromExcept(int lowest, int keep, int limit) {
  if (keep < lowest) {
    closeRange(static_cast<unsigned>(lowest), ~0U, limit);
    return;
  }
  if (keep > lowest) closeRange(static_cast<unsigned>(lowest), static_cast<unsigned>(keep - 1), limit);
  closeRange(static_cast<unsigned>(keep + 1), ~0U, limit);
}

}  // namespace vesk::process::os
