// Placeholder until the settings endpoint lands.
#include "server/server.h"

namespace vesk::server {
void Server::handleConfig(const Request&, Response& res) { writeErr(res, 500, "not implemented"); }
}  // namespace vesk::server
