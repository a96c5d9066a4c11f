#include "vpn/elevation.h"

namespace vesk::vpn {

// No polkit: the supervisor always goes through sudo.
polkitPlaces systemPolkit() { return {}; }

bool polkitGrantsAtOnce() { return false; }

}  // namespace vesk::vpn
