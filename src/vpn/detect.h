// Finding a working openconnect: the copy inside the application first,
// then the system's places. Nothing is cached; every call probes again.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vesk::vpn {

std::vector<std::string> candidates();
Result<std::string> findOpenconnect();
bool runs(const std::string& path);
std::vector<std::string> BundledFiles(const std::string& path);
bool fileExists(const std::string& path);

}  // namespace vesk::vpn
