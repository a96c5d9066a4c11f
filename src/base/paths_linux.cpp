/*
 * Reads the /proc/self/exe link and resolves it with realpath, keeping the link's own text if that
 * fails.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/paths.h"

namespace vesk::paths {

Result<std::string> executable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fail("cannot read the executable's path");
  // readlink writes no terminator.
  buf[n] = '\0';
  char resolved[PATH_MAX];
  if (!realpath(buf, resolved)) return std::string(buf, static_cast<std::size_t>(n));
  return std::string(resolved);
}

}  // namespace vesk::paths
