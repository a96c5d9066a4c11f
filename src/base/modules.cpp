#include "base/modules.h"

#include "base/paths.h"

// The install rules set this to the module folder as seen from the folder
// of the executable ("../lib/<triplet>/vesk-vpn-gui" for a /usr install).
#ifndef VESK_MODULE_DIR_FROM_BIN
#define VESK_MODULE_DIR_FROM_BIN "../lib/vesk-vpn-gui"
#endif

namespace vesk::modules {

std::vector<std::string> candidates(std::string_view file) {
  auto exe = paths::executable();
  const std::string dir = exe ? paths::dir(*exe) : ".";
  return {paths::join({dir, file}), paths::join({dir, VESK_MODULE_DIR_FROM_BIN, file})};
}

}  // namespace vesk::modules
