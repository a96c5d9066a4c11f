#include "server/server.h"

#include <sys/random.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "base/json.h"
#include "server/static_files.h"

namespace vesk::server {

namespace {

// Every connection gets a thread of its own: a web view keeps an idle
// keep-alive connection open, and it must never starve other requests.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

std::string_view contentType(std::string_view path) {
  auto ext = path.substr(path.rfind('.') == std::string_view::npos ? path.size() : path.rfind('.'));
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<std::string> newToken() {
  unsigned char buf[32];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("could not generate auth token");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string t;
  t.reserve(64);
  for (unsigned char b : buf) {
    t += hex[b >> 4];
    t += hex[b & 0xF];
  }
  return t;
}

void writeJSON(Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(json + "\n", "application/json; charset=utf-8");
}

void writeErr(Response& res, int status, std::string_view message) {
  json::Writer w;
  w.beginObject().key("error").string(message).endObject();
  writeJSON(res, status, w.str());
}

std::string_view limitedBody(const Request& req) {
  std::string_view b = req.body;
  return b.substr(0, 65536);
}

Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<vpn::Manager> mgr) {
  auto token = newToken();
  if (!token) return fail(token.error());
  std::unique_ptr<Server> s(new Server());
  s->mgr = std::move(mgr);
  s->token = std::move(*token);
  s->routes();
  return s;
}

void Server::routes() {
  mux_.push_back({"/api/status", auth([this](const Request& q, Response& r) { handleStatus(q, r); })});
  mux_.push_back({"/api/connect", auth([this](const Request& q, Response& r) { handleConnect(q, r); })});
  mux_.push_back({"/api/disconnect", auth([this](const Request& q, Response& r) { handleDisconnect(q, r); })});
  mux_.push_back({"/api/config", auth([this](const Request& q, Response& r) { handleConfig(q, r); })});
  mux_.push_back({"/api/log", auth([this](const Request& q, Response& r) { handleLog(q, r); })});
}

Handler Server::auth(Handler h) {
  return [this, h = std::move(h)](const Request& req, Response& res) {
    std::string_view v;
    auto it = req.headers.find("Authorization");  // the header map ignores case
    if (it != req.headers.end()) v = it->second;
    if (v.starts_with("Bearer ")) v.remove_prefix(7);
    if (!constantTimeEqual(v, token)) {
      writeErr(res, 401, "unauthorized");
      return;
    }
    h(req, res);
  };
}

void Server::route(const Request& req, Response& res) {
  for (const Route& r : mux_) {
    if (req.path == r.path) {
      r.handler(req, res);
      return;
    }
  }
  serveStatic(req, res);
}

void Server::serveStatic(const Request& req, Response& res) {
  std::string_view path = req.path;
  if (path == "/index.html") {
    res.status = 301;
    res.set_header("Location", "./");
    return;
  }
  if (path == "/") path = "/index.html";
  for (std::size_t i = 0; i < kStaticFileCount; ++i) {
    const EmbeddedFile& f = kStaticFiles[i];
    if (f.path == path) {
      res.status = 200;
      res.set_content(std::string(f.data), std::string(contentType(f.path)));
      return;
    }
  }
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

void Server::handleStatus(const Request&, Response& res) { writeJSON(res, 200, mgr->Snapshot().toJSON()); }

Result<std::string> Server::listen() {
  http_.new_task_queue = [] { return new ThreadPerConnection(); };
  // No time limits: an idle page keeps its connection as long as it likes.
  http_.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  http_.set_keep_alive_timeout(24 * 3600);
  http_.set_read_timeout(24 * 3600, 0);
  http_.set_write_timeout(24 * 3600, 0);
  http_.set_payload_max_length(4 << 20);
  // Headers and body go out in separate writes; without this each answer
  // waits for the peer's delayed acknowledgement.
  http_.set_tcp_nodelay(true);
  auto handler = [this](const Request& req, Response& res) { route(req, res); };
  // A request without a body is answered before the server would wait
  // for one: a bodiless POST (curl -X POST) must not hang until the
  // client gives up.
  http_.set_pre_routing_handler([this](const Request& req, Response& res) {
    bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    std::string len = req.get_header_value("Content-Length");
    if (chunked || (!len.empty() && len != "0")) return httplib::Server::HandlerResponse::Unhandled;
    route(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  http_.Get(".*", handler);
  http_.Post(".*", handler);
  http_.Put(".*", handler);
  http_.Patch(".*", handler);
  http_.Delete(".*", handler);
  http_.Options(".*", handler);
  int port = http_.bind_to_any_port("127.0.0.1");
  if (port < 0) return fail("listen tcp 127.0.0.1:0: cannot bind a loopback port");
  return "127.0.0.1:" + std::to_string(port);
}

Error Server::serve() {
  if (!http_.listen_after_bind()) return Error("accept failed on the loopback listener");
  return Error("the loopback listener was closed");
}

}  // namespace vesk::server
