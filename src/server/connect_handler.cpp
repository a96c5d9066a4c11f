// Placeholder until the connect endpoints land.
#include "server/server.h"

namespace vesk::server {
void Server::handleConnect(const Request&, Response& res) { writeErr(res, 500, "not implemented"); }
void Server::handleDisconnect(const Request&, Response& res) { writeErr(res, 500, "not implemented"); }
}  // namespace vesk::server
