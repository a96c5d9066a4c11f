/*
 * Loads a module from the first candidate path that works, gathering the loader's message for each
 * failure.
 */
#include <dlfcn.h>

#include "base/module.h"
#include "base/modules.h"

namespace vesk::module {

Result<void*> load(const std::string& fileName) {
  std::string tried;
  for (const std::string& p : modules::candidates(fileName)) {
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    if (void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    tried += std::string("\n  ") + dlerror();
  }
  return fail("cannot load " + fileName + ":" + tried);
}

}  // namespace vesk::module
