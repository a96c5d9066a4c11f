// Change notices for the tunnel interface, straight from the kernel: on
// Linux a netlink route socket on the loop (addresses and links coming and
// going). The same socket tells of the uplink: the network under the
// tunnel. On macOS there are none and the tick alone finds the address.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace vesk::vpn {

class linkWatch {
 public:
  linkWatch() = default;
  ~linkWatch();
  linkWatch(const linkWatch&) = delete;
  linkWatch& operator=(const linkWatch&) = delete;

  // On the loop's thread: from now on onChange runs on the loop after the
  // kernel reports a change of iface's addresses or link (or after notices
  // were lost). A watch that cannot be opened stays silent.
  // onUplink, when given, runs on the loop after a change of the uplink:
  // an IPv4 address added or removed, a link that became usable or
  // stopped being so, a default route of the main table added or removed,
  // on any interface but iface and the loopback. What merely repeats the
  // known state (a renewed address, a link notice of a wireless scan) is
  // no change; neither are the tunnel's own routes, nor the host routes
  // the tunnel's script sets for the server.
  void open(boost::asio::io_context& loop, const std::string& iface, std::function<void()> onChange,
            std::function<void()> onUplink = nullptr);
  // On the loop's thread; onChange is not called after it.
  void close();

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace vesk::vpn
