// Placeholder until session control lands.
#include "vpn/manager.h"

namespace vesk::vpn {
Status Manager::Connect(const Options&) { return fail("not implemented"); }
Status Manager::Disconnect() { return fail("not connected"); }
Command Manager::command(const Options&) { return {}; }
void Manager::wait(std::shared_ptr<process::Child>, std::shared_ptr<tailWriter>) {}
}  // namespace vesk::vpn
