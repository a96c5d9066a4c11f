// macOS: no bus watch here; the tick's boot-clock check finds a wake-up.
#include "vpn/sleep_watch.h"

namespace vesk::vpn {

struct sleepWatch::impl {};

sleepWatch::~sleepWatch() = default;

bool sleepWatch::open(boost::asio::io_context&, std::function<void()>) { return false; }

void sleepWatch::close() {}

}  // namespace vesk::vpn
