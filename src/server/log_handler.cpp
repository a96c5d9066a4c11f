// GET /api/log: the current or last session's output for the page's log
// view, and the certificate to offer for trust when that is why the last
// session failed. The credential line travels only on the session child's
// standard input, so nothing secret can be among these lines.
#include "server/server.h"

namespace vesk::server {

void Server::handleLog(const Request& req, Response& res) {
  if (req.method != "GET") {
    writeErr(res, ApiError::methodNotAllowed, "GET required");
    return;
  }
  writeJSON(res, 200, mgr->Log().toJSON());
}

}  // namespace vesk::server
