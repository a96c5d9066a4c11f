// Loadable modules that ship beside the executable (the window shell, the
// password store's Secret Service layer), so that what only they need is
// mapped only when they are first used.
#pragma once

#include <string>

#include "base/error.h"

namespace vesk::module {

// dlopen's handle for the module file name, looked for where
// modules::candidates says (beside the executable, then the installed
// client's private library folder). The error lists why each place failed.
Result<void*> load(const std::string& fileName);

}  // namespace vesk::module
