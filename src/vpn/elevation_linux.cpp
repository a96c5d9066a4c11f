#include "vpn/elevation.h"

namespace vesk::vpn {

polkitPlaces systemPolkit() {
  return {"/usr/bin/pkexec", "/usr/share/polkit-1/actions/org.vesk.stormglider.policy"};
}

}  // namespace vesk::vpn
