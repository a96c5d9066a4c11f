// Linux probes: the kernel answers directly, so no tool runs for the
// address or the counters.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <iterator>

#include "base/fs.h"
#include "base/number.h"
#include "base/unicode.h"
#include "vpn/link.h"

namespace vesk::vpn {

std::string ifaceIP(const std::string& iface) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name || iface != a->ifa_name) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) found = buf;
    break;
  }
  freeifaddrs(list);
  return found;
}

namespace {

// One of the interface's statistics files: a decimal count and a newline.
std::optional<std::uint64_t> readStatistic(const std::string& iface, const char* name) {
  // The file holds one short number; anything longer is not one.
  auto text = fs::readFile("/sys/class/net/" + iface + "/statistics/" + name, 64);
  if (!text) return std::nullopt;
  return number::parseUint(unicode::trimSpace(*text));
}

}  // namespace

std::optional<counters> readCounters(const std::string& iface) {
  // A name with a slash would leave the interface's own folder.
  if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..") return std::nullopt;
  auto rx = readStatistic(iface, "rx_bytes");
  auto tx = readStatistic(iface, "tx_bytes");
  if (!rx || !tx) return std::nullopt;
  return counters{*rx, *tx, TimePoint::now()};
}

std::string_view pingWait() { return "1"; }  // iputils: seconds

}  // namespace vesk::vpn
