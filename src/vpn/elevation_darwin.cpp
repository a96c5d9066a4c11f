#include "vpn/elevation.h"

namespace vesk::vpn {

// No polkit: the supervisor always goes through sudo.
polkitPlaces systemPolkit() { return {}; }

}  // namespace vesk::vpn
