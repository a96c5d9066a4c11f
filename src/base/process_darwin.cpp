#include <unistd.h>

#include "base/process_os.h"

namespace vesk::process::os {

void closeFromExcept(int lowest, int keep, int limit) {
  for (int fd = lowest; fd < limit; ++fd)
    if (fd != keep) close(fd);
}

}  // namespace vesk::process::os
