// Where the client's loadable modules (the window shell, and any other part
// loaded only when it is needed) are found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::modules {

// The paths to try for a module file, in order: beside the executable (the
// build tree), then the private library folder of an installed client,
// found from the executable's own folder so that a relocated tree works.
std::vector<std::string> candidates(std::string_view file);

}  // namespace vesk::modules
