// Link events on Linux: a netlink route socket subscribed to the link,
// IPv4 address and IPv4 route groups. A notice names its interface
// (IFLA_IFNAME for a link, IFA_LABEL or the index for an address); a link
// that was removed and made again has a new index, so notices about the
// tunnel are matched by name. The uplink's state is read once at the start
// (getifaddrs, /proc/net/route) so that later notices can be told apart
// from what was already so.
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include <array>
#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "vpn/link_watch.h"
#include "vpn/uplink.h"

namespace vesk::vpn {

namespace asio = boost::asio;

namespace {

// The interface a notice is about, or "" when it does not say.
std::string noticeName(const nlmsghdr* h) {
  auto attrName = [](const rtattr* a, int len, unsigned short type) -> std::string {
    for (; RTA_OK(a, len); a = RTA_NEXT(a, len))
      if (a->rta_type == type && RTA_PAYLOAD(a) > 0)
        return std::string(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
    return "";
  };
  if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return "";
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    return attrName(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(h)), IFLA_IFNAME);
  }
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return "";
  const auto* addr = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  std::string name = attrName(IFA_RTA(addr), static_cast<int>(IFA_PAYLOAD(h)), IFA_LABEL);
  if (name.empty()) {
    char buf[IF_NAMESIZE] = {};
    if (if_indextoname(addr->ifa_index, buf)) name = buf;
  }
  return name;
}

std::string indexName(int index) {
  char buf[IF_NAMESIZE] = {};
  return index > 0 && if_indextoname(static_cast<unsigned>(index), buf) ? std::string(buf) : std::string();
}

template <typename T>
bool attrValue(const rtattr* a, T* out) {
  if (RTA_PAYLOAD(a) < sizeof(T)) return false;
  std::memcpy(out, RTA_DATA(a), sizeof(T));
  return true;
}

// Whether one notice changed the uplink.
bool uplinkNotice(uplinkState& up, const nlmsghdr* h) {
  switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      const bool usable = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
      return up.link(info->ifi_index, noticeName(h), usable, h->nlmsg_type == RTM_DELLINK);
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
      const auto* addr = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      if (addr->ifa_family != AF_INET) return false;
      // IFA_LOCAL is the address itself; IFA_ADDRESS the peer's on a
      // point-to-point link, and the same as IFA_LOCAL elsewhere.
      std::uint32_t local = 0, any = 0;
      bool hasLocal = false, hasAny = false;
      int len = static_cast<int>(IFA_PAYLOAD(h));
      for (const rtattr* a = IFA_RTA(addr); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_LOCAL) hasLocal = attrValue(a, &local);
        if (a->rta_type == IFA_ADDRESS) hasAny = attrValue(a, &any);
      }
      if (!hasLocal) local = any;
      const bool found = hasLocal || hasAny;
      if (!found) return false;
      return up.address(static_cast<int>(addr->ifa_index), noticeName(h), local, h->nlmsg_type == RTM_DELADDR);
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return false;
      std::uint32_t table = rt->rtm_table, gateway = 0, metric = 0;
      int oif = 0;
      int len = static_cast<int>(RTM_PAYLOAD(h));
      for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_TABLE) attrValue(a, &table);
        if (a->rta_type == RTA_OIF) attrValue(a, &oif);
        if (a->rta_type == RTA_GATEWAY) attrValue(a, &gateway);
        if (a->rta_type == RTA_PRIORITY) attrValue(a, &metric);
      }
      if (table != RT_TABLE_MAIN) return false;
      return up.defaultRoute(oif, indexName(oif), gateway, metric, h->nlmsg_type == RTM_DELROUTE);
    }
    default:
      return false;
  }
}

// The uplink as it stands, before any notice.
void seedUplink(uplinkState& up) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !i->ifa_name) continue;
      int index = static_cast<int>(if_nametoindex(i->ifa_name));
      if (i->ifa_addr->sa_family == AF_PACKET)
        up.link(index, i->ifa_name, (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING), false);
      else if (i->ifa_addr->sa_family == AF_INET)
        up.address(index, i->ifa_name, reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr, false);
    }
    freeifaddrs(list);
  }
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ..., addresses
  // in hexadecimal as the kernel holds them.
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);
  while (std::getline(routes, line)) {
    std::istringstream in(line);
    std::string name, dst, gw, flags, refcnt, use, metric, mask;
    if (!(in >> name >> dst >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dst != "00000000" || mask != "00000000") continue;
    try {
      up.defaultRoute(static_cast<int>(if_nametoindex(name.c_str())), name,
                      static_cast<std::uint32_t>(std::stoul(gw, nullptr, 16)),
                      static_cast<std::uint32_t>(std::stoul(metric)), false);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

struct linkWatch::impl : std::enable_shared_from_this<linkWatch::impl> {
  impl(asio::io_context& loop, std::string name, std::function<void()> fn, std::function<void()> up)
      : sock(loop), iface(name), onChange(std::move(fn)), onUplink(std::move(up)), uplink(std::move(name)) {}

  asio::generic::raw_protocol::socket sock;
  const std::string iface;
  std::function<void()> onChange;
  std::function<void()> onUplink;
  uplinkState uplink;
  std::array<char, 16384> buf{};
  bool closed = false;

  bool open() {
    boost::system::error_code ec;
    sock.open(asio::generic::raw_protocol(AF_NETLINK, NETLINK_ROUTE), ec);
    if (ec) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | (onUplink ? RTMGRP_IPV4_ROUTE : 0);
    sock.bind(asio::generic::raw_protocol::endpoint(&local, sizeof local), ec);
    if (ec) return false;
    // After the bind: a change between the two is heard, not missed.
    if (onUplink) seedUplink(uplink);
    return true;
  }

  void receive() {
    sock.async_receive(asio::buffer(buf), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                      std::size_t n) {
      if (self->closed) return;
      if (ec == asio::error::operation_aborted) return;
      // Notices lost to a full receive queue may have told of our interface.
      if (ec && ec.value() == ENOBUFS) {
        self->onChange();
      } else if (ec) {
        return;  // the watch ends; the tick still finds the address
      } else {
        bool uplinkChanged = false;
        if (self->concernsUs(n, &uplinkChanged)) self->onChange();
        if (uplinkChanged && !self->closed && self->onUplink) self->onUplink();
      }
      if (!self->closed) self->receive();
    });
  }

  // Whether the notices tell of our interface; uplinkChanged is set when
  // one of them changed the uplink.
  bool concernsUs(std::size_t n, bool* uplinkChanged) {
    int len = static_cast<int>(n);
    bool ours = false;
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (onUplink && uplinkNotice(uplink, h)) *uplinkChanged = true;
      switch (h->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR: {
          std::string name = noticeName(h);
          // An address notice whose link is already gone cannot be named;
          // looking again costs little.
          if (name.empty() || name == iface) ours = true;
          break;
        }
        default:
          break;
      }
    }
    return ours;
  }
};

linkWatch::~linkWatch() { close(); }

void linkWatch::open(asio::io_context& loop, const std::string& iface, std::function<void()> onChange,
                     std::function<void()> onUplink) {
  close();
  auto p = std::make_shared<impl>(loop, iface, std::move(onChange), std::move(onUplink));
  if (!p->open()) return;
  impl_ = p;
  impl_->receive();
}

void linkWatch::close() {
  if (!impl_) return;
  impl_->closed = true;
  impl_->onChange = nullptr;
  impl_->onUplink = nullptr;
  boost::system::error_code ignored;
  impl_->sock.close(ignored);
  impl_.reset();
}

}  // namespace vesk::vpn
