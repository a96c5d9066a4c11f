/*
 * Asks the dynamic loader for the executable's path, then resolves it with realpath, since the
 * loader's answer may contain symbolic links.
 */
#include <mach-o/dyld.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "base/paths.h"

namespace vesk::paths {

Result<std::string> executable() {
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return fail("executable path too long");
  char resolved[PATH_MAX];
  if (!realpath(buf, resolved)) return fail("cannot resolve the executable's path");
  return std::string(resolved);
}

}  // namespace vesk::paths
