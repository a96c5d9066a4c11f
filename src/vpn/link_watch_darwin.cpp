// macOS has no link events here: the 1-second tick finds the address.
#include "vpn/link_watch.h"

namespace vesk::vpn {

struct linkWatch::impl {};

linkWatch::~linkWatch() = default;

void linkWatch::open(boost::asio::io_context&, const std::string&, std::function<void()>, std::function<void()>) {}

void linkWatch::close() {}

}  // namespace vesk::vpn
