// Link events on Linux: a netlink route socket subscribed to the link and
// IPv4 address groups. A notice names its interface (IFLA_IFNAME for a
// link, IFA_LABEL or the index for an address); a link that was removed and
// made again has a new index, so notices are matched by name.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "vpn/link_watch.h"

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

}  // namespace

struct linkWatch::impl : std::enable_shared_from_this<linkWatch::impl> {
  impl(asio::io_context& loop, std::string name, std::function<void()> fn)
      : sock(loop), iface(std::move(name)), onChange(std::move(fn)) {}

  asio::generic::raw_protocol::socket sock;
  const std::string iface;
  std::function<void()> onChange;
  std::array<char, 16384> buf{};
  bool closed = false;

  bool open() {
    boost::system::error_code ec;
    sock.open(asio::generic::raw_protocol(AF_NETLINK, NETLINK_ROUTE), ec);
    if (ec) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    sock.bind(asio::generic::raw_protocol::endpoint(&local, sizeof local), ec);
    return !ec;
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
      } else if (self->concernsUs(n)) {
        self->onChange();
      }
      if (!self->closed) self->receive();
    });
  }

  bool concernsUs(std::size_t n) const {
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      switch (h->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR: {
          std::string name = noticeName(h);
          // An address notice whose link is already gone cannot be named;
          // looking again costs little.
          if (name.empty() || name == iface) return true;
          break;
        }
        default:
          break;
      }
    }
    return false;
  }
};

linkWatch::~linkWatch() { close(); }

void linkWatch::open(asio::io_context& loop, const std::string& iface, std::function<void()> onChange) {
  close();
  auto p = std::make_shared<impl>(loop, iface, std::move(onChange));
  if (!p->open()) return;
  impl_ = p;
  impl_->receive();
}

void linkWatch::close() {
  if (!impl_) return;
  impl_->closed = true;
  impl_->onChange = nullptr;
  boost::system::error_code ignored;
  impl_->sock.close(ignored);
  impl_.reset();
}

}  // namespace vesk::vpn
