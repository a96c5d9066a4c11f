/*
 * Turns a request into an answer without touching a socket. route() looks the path up in a table
 * that New() fills once: a listed path goes through the token check to its handler, and any other
 * path is looked up among the embedded page files with no token needed. Handlers answer through
 * writeJSON and the Response setters, which keep one value per header name. The token is made once
 * per Server and not changed here afterwards.
 */
#include "server/server.h"

#include <strings.h>
#include "base/random.h"

#include <algorithm>
#include <cerrno>

#include "base/json.h"
#include "server/static_files.h"

namespace vesk::server {

namespace {

std::string_view contentType(std::string_view path) {
  // The suffix starts at the last dot, so "/app.min.js" gives ".js". Without a dot it is empty and
  // falls through to the octet-stream default. Matching is case-sensitive.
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
  // Differences are gathered over the whole length instead of stopping at the first, so the time
  // taken does not tell how many leading characters matched.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

template <class Map>
std::string nthValue(const Map& m, std::string_view name, std::size_t id) {
  auto [it, end] = m.equal_range(name);
  // Stops at the end of the range when id is too large, so the caller gets "". An empty stored
  // value looks the same; has_header and has_param tell them apart.
  for (; it != end && id > 0; ++it, --id) {
  }
  return it == end ? std::string() : it->second;
}

// The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
bool headerSafe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  int c = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  // On a common prefix the shorter name sorts first: "Accept" (6) comes before "accept-language"
  // (15). Without this the two would count as equal keys.
  return c < 0 || (c == 0 && a.size() < b.size());
}

bool Request::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
std::string Request::get_header_value(std::string_view name, std::size_t id) const {
  return nthValue(headers, name, id);
}
bool Request::has_param(std::string_view name) const { return params.find(name) != params.end(); }
std::string Request::get_param_value(std::string_view name, std::size_t id) const {
  return nthValue(params, name, id);
}

void Response::set_header(std::string_view name, std::string_view value) {
  // Checked before the erase, so a refused value leaves the earlier one in place.
  if (name.empty() || !headerSafe(name) || !headerSafe(value)) return;
  auto [from, to] = headers.equal_range(name);
  headers.erase(from, to);
  headers.emplace(name, value);
}
void Response::set_content(std::string content, std::string_view contentType) {
  body = std::move(content);
  set_header("Content-Type", contentType);
}
bool Response::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
std::string Response::get_header_value(std::string_view name, std::size_t id) const {
  return nthValue(headers, name, id);
}

Result<std::string> newToken() {
  unsigned char buf[32];
  if (!random::fill(buf, sizeof buf)) return fail("could not generate auth token");
  static const char hex[] = "0123456789abcdef";
  std::string t;
  t.reserve(64);
  for (unsigned char b : buf) {
    // High half first: 0xA7 becomes "a7".
    t += hex[b >> 4];
    t += hex[b & 0xF];
  }
  return t;
}

void writeJSON(Response& res, int status, std::string json) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  json += '\n';
  res.set_content(std::move(json), "application/json; charset=utf-8");
}

std::string_view limitedBody(const Request& req) {
  std::string_view b = req.body;
  // The view points into req.body and must not outlive the request. A 70000-byte body is cut to
  // 65536; a shorter one comes back whole.
  return b.substr(0, kBodyLimit);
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
  mux_.push_back({"/api/status", auth([this](const Request& q, Response& r) { handleStatus(q, r); }), Runs::onLoop});
  // back() is the status route just added, so this line must directly follow that push.
  mux_.back().streams = true;
  mux_.push_back({"/api/connect", auth([this](const Request& q, Response& r) { handleConnect(q, r); })});
  mux_.push_back({"/api/disconnect", auth([this](const Request& q, Response& r) { handleDisconnect(q, r); })});
  mux_.push_back({"/api/config", auth([this](const Request& q, Response& r) { handleConfig(q, r); })});
  mux_.push_back({"/api/log", auth([this](const Request& q, Response& r) { handleLog(q, r); })});
}

// The Guarded type selects the Route constructor that sets guarded. A handler added without auth()
// still compiles, but its route asks for no token.
Guarded Server::auth(Handler h) { return {std::move(h)}; }

bool Server::authorized(const Request& req) const {
  auto it = req.headers.find("Authorization");  // the first value counts
  std::string_view v;
  if (it != req.headers.end()) v = it->second;
  if (v.starts_with("Bearer ")) v.remove_prefix(7);
  // A missing header leaves v empty, which fails on length against the 64-digit token.
  return constantTimeEqual(v, token);
}

const Server::Route* Server::find(std::string_view path) const {
  for (const Route& r : mux_)
    if (path == r.path) return &r;
  return nullptr;
}

void Server::route(const Request& req, Response& res) {
  const Route* r = find(req.path);
  if (!r) return serveStatic(req, res);
  // Precedes the handler's own checks, so a POST to /api/log without the token gets
  // "unauthorized", not "GET required".
  if (r->guarded && !authorized(req)) return writeErr(res, ApiError::unauthorized, "unauthorized");
  r->handler(req, res);
}

void Server::serveStatic(const Request& req, Response& res) {
  std::string_view path = req.path;
  if (path == "/index.html") {
    res.status = 301;
    res.set_header("Location", "./");
    return;
  }
  // Must follow the redirect test above, or "/" would redirect to itself forever.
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

bool Server::wantsStream(const Request& req) {
  if (req.method != "GET") return false;
  // Any Accept value that lists the stream's type, with or without
  // parameters, among others or alone.
  for (auto [it, end] = req.headers.equal_range("Accept"); it != end; ++it) {
    std::string_view v = it->second;
    while (!v.empty()) {
      std::string_view item = v.substr(0, v.find(','));
      // The extra 1 drops the comma; min covers the last item, which has none.
      v.remove_prefix(std::min(v.size(), item.size() + 1));
      item = item.substr(0, item.find(';'));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      // The length test rejects longer types that merely begin with these 17 characters. "
      // text/event-stream;q=0.9" has lost its parameter and blanks by now and matches.
      if (item.size() == 17 && strncasecmp(item.data(), "text/event-stream", 17) == 0) return true;
    }
  }
  return false;
}

// The blank line ends the event. The JSON must hold no line break, since each further line would
// need its own "data: ".
std::string Server::statusEvent(const std::string& json) { return "data: " + json + "\n\n"; }

}  // namespace vesk::server
