// The control API on the loopback interface: a per-run bearer token, the
// route table with its token guard, the JSON answers and the page tree.
// The HTTP connections themselves live in http.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/errors.h"
#include "vpn/manager.h"

namespace boost::asio {
class io_context;
}

namespace vesk::server {

// Header names compare without regard to letter case; equal names keep
// the order in which they arrived, so the first one is the first value.
struct CaseLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;
using Params = std::multimap<std::string, std::string, std::less<>>;

struct Request {
  std::string method;
  std::string path;    // percent-decoded, without the query
  std::string target;  // as sent
  Headers headers;
  Params params;       // the query, decoded
  std::string body;    // at most its first 65536 bytes
  int version = 11;    // 10 for HTTP/1.0

  bool has_header(std::string_view name) const;
  // The id-th value of the header (0: the first), or "".
  std::string get_header_value(std::string_view name, std::size_t id = 0) const;
  bool has_param(std::string_view name) const;
  std::string get_param_value(std::string_view name, std::size_t id = 0) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces any value set before. A name or value that carries a line
  // break or NUL is dropped: it could forge headers of its own.
  void set_header(std::string_view name, std::string_view value);
  void set_content(std::string content, std::string_view contentType);
  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name, std::size_t id = 0) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// Where a route's handler runs: on the loop, for handlers that never block,
// or on the worker pool, for those that may (the password store can take
// seconds to answer, a save waits for the disk, a connect starts a child).
enum class Runs { onPool, onLoop };

// A handler behind the token check (what Server::auth gives).
struct Guarded {
  Handler handler;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(std::shared_ptr<vpn::Manager> mgr);
  ~Server();

  const std::string& Token() const { return token; }

  // Answers one request on the calling thread: the router every
  // connection's requests go to.
  void route(const Request& req, Response& res);

  // Binds 127.0.0.1 on a port the system chooses and accepts connections on
  // the loop, whose thread the caller runs; starts the worker pool. Returns
  // "127.0.0.1:PORT".
  Result<std::string> listen(boost::asio::io_context& loop);
  // The same on a loop of the server's own, which serve() runs on the
  // calling thread until stop().
  Result<std::string> listen();
  Error serve();
  // Stops accepting, closes every connection and waits for the handlers
  // still running on the pool. Callable from any thread but the loop's;
  // the loop may be running, stopped or never have run. The destructor
  // stops a server that was not stopped.
  void stop();

  void handleStatus(const Request& req, Response& res);
  // Whether the request asks for the status as an event stream.
  static bool wantsStream(const Request& req);
  // One event of the status stream: the snapshot's JSON as its data.
  static std::string statusEvent(const std::string& json);
  void handleConfig(const Request& req, Response& res);
  void handleConnect(const Request& req, Response& res);
  void handleDisconnect(const Request& req, Response& res);
  void handleLog(const Request& req, Response& res);

  std::shared_ptr<vpn::Manager> mgr;
  std::string token;
  std::mutex configMu;

  struct Route {
    Route(std::string p, Guarded g, Runs r = Runs::onPool)
        : path(std::move(p)), handler(std::move(g.handler)), guarded(true), runs(r) {}
    Route(std::string p, Handler h, Runs r = Runs::onPool)
        : path(std::move(p)), handler(std::move(h)), guarded(false), runs(r) {}
    std::string path;
    Handler handler;  // without the token check, which the router makes
    bool guarded;
    Runs runs;
    // A GET that asks for "text/event-stream" gets the status as an event
    // stream instead of one answer (http.cpp).
    bool streams = false;
  };
  // The route for this path, or null for the page tree.
  const Route* find(std::string_view path) const;
  // Whether the request carries the token.
  bool authorized(const Request& req) const;
  void serveStatic(const Request& req, Response& res);

  class Http;  // the connections (http.cpp)

 private:
  Server();
  void routes();
  Guarded auth(Handler h);

  std::vector<Route> mux_;
  std::unique_ptr<Http> http_;
  std::unique_ptr<boost::asio::io_context> ownLoop_;
  bool stopped_ = false;
};

// Runs the loop on the calling thread until it is stopped. A handler that
// throws (out of memory) loses its own work, never the loop.
void runLoop(boost::asio::io_context& loop);

// 32 bytes from the system's secure random source as 64 lowercase hex
// digits, or "could not generate auth token".
Result<std::string> newToken();

// One JSON answer: the value's JSON text and a line break, with the
// content type and no-store headers.
void writeJSON(Response& res, int status, std::string json);

// The request body as the JSON readers see it: at most the first 65536
// bytes.
std::string_view limitedBody(const Request& req);
inline constexpr std::size_t kBodyLimit = 65536;

}  // namespace vesk::server
