// The control API on the loopback interface: a per-run bearer token, the
// route table with its token guard, the JSON answers and the page tree.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vpn/manager.h"

namespace vesk::server {

using Request = httplib::Request;
using Response = httplib::Response;
using Handler = std::function<void(const Request&, Response&)>;

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(std::shared_ptr<vpn::Manager> mgr);

  const std::string& Token() const { return token; }

  // Answers one request: the router every connection's requests go to.
  void route(const Request& req, Response& res);

  // Binds 127.0.0.1 on a port the system chooses; returns "127.0.0.1:PORT".
  Result<std::string> listen();
  // Serves on the bound listener until it fails; returns the failure.
  Error serve();

  void handleStatus(const Request& req, Response& res);
  void handleConfig(const Request& req, Response& res);
  void handleConnect(const Request& req, Response& res);
  void handleDisconnect(const Request& req, Response& res);
  void handleLog(const Request& req, Response& res);

  std::shared_ptr<vpn::Manager> mgr;
  std::string token;
  std::mutex configMu;

 private:
  Server() = default;
  void routes();
  Handler auth(Handler h);
  void serveStatic(const Request& req, Response& res);

  struct Route {
    std::string path;
    Handler handler;
  };
  std::vector<Route> mux_;
  httplib::Server http_;
};

// 32 bytes from the system's secure random source as 64 lowercase hex
// digits, or "could not generate auth token".
Result<std::string> newToken();

// One JSON answer: the value's JSON text and a line break, with the
// content type and no-store headers.
void writeJSON(Response& res, int status, const std::string& json);
// {"error": message}
void writeErr(Response& res, int status, std::string_view message);

// The request body as the JSON readers see it: at most the first 65536
// bytes.
std::string_view limitedBody(const Request& req);

}  // namespace vesk::server
