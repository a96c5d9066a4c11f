// Placeholder until the validation rules land.
#include "vpn/params.h"

namespace vesk::vpn {
Status Options::Validate() const { return {}; }
Status ValidateServer(const std::string&) { return {}; }
Status ValidateUsername(const std::string&) { return {}; }
Status ValidateServerCert(const std::string&) { return {}; }
bool validHostName(const std::string&) { return true; }
}  // namespace vesk::vpn
