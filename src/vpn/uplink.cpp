/*
 * Remembers links, addresses and default routes, and answers each notice by whether it altered
 * that memory. Notices of the tunnel or loopback are dropped before they touch it. Nothing here
 * locks, so concurrent callers must take turns.
 */
#include "vpn/uplink.h"

namespace vesk::vpn {

bool uplinkState::link(int index, const std::string& name, bool usable, bool gone) {
  if (ours(name)) return false;
  auto it = links_.find(index);
  if (gone) {
    if (it == links_.end()) return false;
    // Losing a link that was already unusable is no change.
    bool was = it->second;
    links_.erase(it);
    return was;
  }
  if (it == links_.end()) {
    links_[index] = usable;
    return usable;  // a new link that can carry traffic
  }
  if (it->second == usable) return false;
  it->second = usable;
  return true;
}

bool uplinkState::address(int index, const std::string& name, std::uint32_t addr, bool gone) {
  if (ours(name)) return false;
  if (gone) return addrs_.erase({index, addr}) > 0;
  return addrs_.insert({index, addr}).second;
}

bool uplinkState::defaultRoute(int index, const std::string& name, std::uint32_t gateway, std::uint32_t metric,
                               bool gone) {
  if (ours(name)) return false;
  if (gone) return routes_.erase({index, gateway, metric}) > 0;
  // The metric is part of the key: the same gateway with another metric is a new route.
  return routes_.insert({index, gateway, metric}).second;
}

}  // namespace vesk::vpn
