// Placeholder until the search for openconnect lands.
#include "vpn/detect.h"

#include <unistd.h>

namespace vesk::vpn {
std::vector<std::string> candidates() { return {"/usr/sbin/openconnect"}; }
Result<std::string> findOpenconnect() {
  if (access("/usr/sbin/openconnect", X_OK) == 0) return std::string("/usr/sbin/openconnect");
  return fail("openconnect not found");
}
bool runs(const std::string&) { return true; }
std::vector<std::string> BundledFiles(const std::string&) { return {}; }
bool fileExists(const std::string&) { return false; }
}  // namespace vesk::vpn
