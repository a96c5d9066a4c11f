#include <dlfcn.h>

#include "base/module.h"
#include "base/paths.h"

namespace vesk::module {

Result<void*> load(const std::string& fileName) {
  std::string tried;
  auto exe = paths::executable();
  std::string dir = exe ? paths::dir(*exe) : ".";
  for (const std::string& p :
       {paths::join({dir, fileName}), paths::join({dir, "..", "lib", "vesk-vpn-gui", fileName})}) {
    if (void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    tried += std::string("\n  ") + dlerror();
  }
  return fail("cannot load " + fileName + ":" + tried);
}

}  // namespace vesk::module
