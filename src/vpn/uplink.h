// What the client knows of the uplink (the network under the tunnel), to
// tell a real change from a notice that repeats what is already so. Fed by
// the netlink watch on Linux; pure, so it is tested on every platform.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace vesk::vpn {

class uplinkState {
 public:
  // tunnel: the tunnel's interface, whose notices are never the uplink's.
  explicit uplinkState(std::string tunnel) : tunnel_(std::move(tunnel)) {}

  // Each answers whether the uplink changed. A name may be empty when the
  // notice did not carry one.
  // A link and whether it is usable (up, with its carrier); gone: removed.
  bool link(int index, const std::string& name, bool usable, bool gone);
  // An IPv4 address of a link.
  bool address(int index, const std::string& name, std::uint32_t addr, bool gone);
  // A default route of the main table through a link, with its gateway
  // (0 for none) and metric.
  bool defaultRoute(int index, const std::string& name, std::uint32_t gateway, std::uint32_t metric, bool gone);

 private:
  bool ours(const std::string& name) const { return name == tunnel_ || name == "lo"; }

  const std::string tunnel_;
  std::map<int, bool> links_;
  std::set<std::pair<int, std::uint32_t>> addrs_;
  std::set<std::tuple<int, std::uint32_t, std::uint32_t>> routes_;
};

}  // namespace vesk::vpn
