#include "server/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "common/wire.h"
#include "server/hooks.h"
#include "support/manager_access.h"

namespace {

using vesk::server::Request;
using vesk::server::Response;
using vesk::testing::roundTrip;
using vesk::testing::Wire;
using namespace std::chrono_literals;

struct Api {
  std::unique_ptr<vesk::server::Server> srv =
      vesk::server::Server::New(vesk::vpn::Manager::NewWithoutMonitor()).value();

  Response call(const std::string& method, const std::string& path, const std::string& auth = "\x01") {
    Request req;
    req.method = method;
    req.path = path;
    if (auth != "\x01") req.headers.emplace("authorization", auth);
    Response res;
    srv->route(req, res);
    return res;
  }
};

TEST(Token, SixtyFourLowercaseHexAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = vesk::server::newToken();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Auth, TheTokenGuardsEveryApiPathBeforeItsMethodCheck) {
  Api api;
  const std::string tok = api.srv->Token();
  std::string upper = tok;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    std::string method, path, auth;
    int status;
  } cases[] = {
      {"GET", "/api/status", "Bearer " + tok, 200},
      {"POST", "/api/status", tok, 200},
      {"GET", "/api/status", "bearer " + tok, 401},
      {"GET", "/api/status", "Bearer  " + tok, 401},
      {"GET", "/api/status", "Bearer " + upper, 401},
      {"GET", "/api/status", "Bearer " + tok.substr(1), 401},
      {"GET", "/api/status", "\x01", 401},
      {"DELETE", "/api/config", "\x01", 401},
      {"GET", "/api/connect", "", 401},
      {"GET", "/api/log", "Bearer " + tok.substr(1), 401},
      {"GET", "/api/log", "Bearer " + tok, 200},
      {"POST", "/api/log", "Bearer " + tok, 405},
  };
  for (const auto& c : cases) {
    Response res = api.call(c.method, c.path, c.auth);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " [" << c.auth << "]";
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res.body.back(), '\n');
    if (c.status == 401) {
      EXPECT_EQ(res.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
}

TEST(LogRoute, AnEmptyLogBeforeAnySessionAndGetOnly) {
  Api api;
  const std::string auth = "Bearer " + api.srv->Token();
  EXPECT_EQ(api.call("GET", "/api/log", auth).body, "{\"lines\":[],\"cert\":null}\n");
  EXPECT_EQ(api.call("DELETE", "/api/log", auth).body, "{\"error\":\"GET required\"}\n");
  EXPECT_EQ(api.call("GET", "/api/log/", auth).status, 404);
}

TEST(StaticTree, PageRedirectAndNotFound) {
  Api api;
  Response page = api.call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(page.has_header("Cache-Control"));

  Response redirect = api.call("GET", "/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.get_header_value("Location"), "./");

  for (const char* path : {"/api/status/", "/api/", "/nothing.js", "/api/statusx"}) {
    Response res = api.call("GET", path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n");
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(WriteErr, MessagesTravelEscaped) {
  Response res;
  vesk::server::writeErr(res, 400, "<b>&");
  EXPECT_EQ(res.body, "{\"error\":\"\\u003cb\\u003e\\u0026\"}\n");
}

// A server on a loop thread of its own inside the test process.
struct Live {
  std::unique_ptr<vesk::server::Server> srv =
      vesk::server::Server::New(vesk::vpn::Manager::NewWithoutMonitor()).value();
  int port = 0;
  std::thread loop;
  bool stopped = false;

  Live() {
    std::string addr = srv->listen().value();
    port = std::stoi(addr.substr(addr.find(':') + 1));
    loop = std::thread([this] { (void)srv->serve(); });
  }
  void stop() {
    if (stopped) return;
    stopped = true;
    srv->stop();
    loop.join();
  }
  ~Live() { stop(); }
  std::string get(const std::string& path, const std::string& extra = "") {
    return roundTrip(port, "GET " + path + " HTTP/1.1\r\nAuthorization: Bearer " + srv->Token() + "\r\n" + extra +
                              "Connection: close\r\n\r\n");
  }
};

// The answers in a stream of responses: status codes, and the last body.
struct Answers {
  std::vector<int> codes;
  std::string lastBody;
};
Answers answers(std::string_view wire, bool head = false) {
  Answers a;
  while (wire.starts_with("HTTP/1.1 ")) {
    auto end = wire.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    std::string_view header = wire.substr(0, end);
    a.codes.push_back(std::stoi(std::string(header.substr(9, 3))));
    std::size_t len = 0;
    if (auto cl = header.find("Content-Length: "); cl != std::string_view::npos && !head)
      len = std::stoul(std::string(header.substr(cl + 16, header.find("\r\n", cl) - cl - 16)));
    wire.remove_prefix(end + 4);
    a.lastBody = std::string(wire.substr(0, len));
    wire.remove_prefix(std::min(len, wire.size()));
  }
  return a;
}

int threadCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

TEST(Http, TheWireRulesOfOneConnection) {
  Live live;
  const std::string auth = "Authorization: Bearer " + live.srv->Token() + "\r\n";
  std::string ranges = "Range: bytes=0-";
  for (int i = 0; i < 2700; ++i) ranges += ",0-";
  struct Case {
    std::string name, request;
    bool halfClose;
    std::vector<int> codes;
  } cases[] = {
      {"three pipelined requests, answered in order",
       "GET /api/status HTTP/1.1\r\n" + auth + "\r\nGET /nope HTTP/1.1\r\n\r\nGET /index.html HTTP/1.1\r\n"
       "Connection: close\r\n\r\n",
       false, {200, 404, 301}},
      {"a request followed by a half-close", "GET /api/status HTTP/1.1\r\n" + auth + "\r\n", true, {200}},
      {"HTTP/1.0 closes after its answer", "GET /api/status HTTP/1.0\r\n" + auth + "\r\n", false, {200}},
      {"a negative length", "POST /api/connect HTTP/1.1\r\n" + auth + "Content-Length: -1\r\n\r\n", false, {400}},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", false, {400}},
      {"a header over the size limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", false,
       {431}},
      {"too many header fields", "GET / HTTP/1.1\r\n" + [] {
         std::string f;
         for (int i = 0; i < 101; ++i) f += "X-" + std::to_string(i) + ": 1\r\n";
         return f;
       }() + "\r\n", false, {431}},
      {"a body over the refusal limit", "POST /api/connect HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n", false,
       {413}},
      {"a chunked body read to its end, then the next request",
       "POST /api/disconnect HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
       "GET /api/status HTTP/1.1\r\n" + auth + "Connection: close\r\n\r\n",
       false, {409, 200}},
      {"2700 ranges", "GET /app.css HTTP/1.1\r\n" + ranges + "\r\nConnection: close\r\n\r\n", false, {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(live.port);
    ASSERT_TRUE(w.send(c.request));
    if (c.halfClose) w.shutdownWrite();
    std::string got = w.readToEnd();
    Answers a = answers(got);
    EXPECT_EQ(a.codes, c.codes) << got.substr(0, 300);
    if (c.name == "2700 ranges") {
      EXPECT_EQ(a.lastBody, answers(live.get("/app.css")).lastBody);
    }
  }

  // HEAD: the headers of a GET and no body; the path is percent-decoded.
  std::string head = roundTrip(live.port, "HEAD /app%2Ejs HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/javascript; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST(Http, ExpectContinueGetsItsInterimAnswer) {
  Live live;
  Wire w(live.port);
  ASSERT_TRUE(w.send("POST /api/disconnect HTTP/1.1\r\nAuthorization: Bearer " + live.srv->Token() +
                     "\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"));
  std::string interim;
  while (interim.find("\r\n\r\n") == std::string::npos) {
    std::string part = w.readToEnd(5s, 1);
    if (part.empty()) break;
    interim += part;
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(w.send("{}"));
  EXPECT_EQ(answers(w.readToEnd()).codes, std::vector<int>{409});
}

TEST(Http, AHangingPasswordStoreDoesNotDelayTheStatus) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  auto saved = vesk::server::keyringAvailable;
  vesk::server::keyringAvailable = [&] {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return true;
  };
  {
    Live live;
    // More settings reads than workers, each stuck in the store.
    std::vector<std::string> settings(5);
    std::vector<std::thread> readers;
    for (auto& out : settings) readers.emplace_back([&live, &out] { out = live.get("/api/config"); });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return waiting > 0; }));
    }
    EXPECT_EQ(answers(live.get("/api/status")).codes, std::vector<int>{200});
    {
      std::lock_guard lk(mu);
      for (const auto& s : settings) EXPECT_EQ(s, "");  // still waiting on the store
      release = true;
    }
    cv.notify_all();
    for (auto& t : readers) t.join();
    for (const auto& s : settings) EXPECT_EQ(answers(s).codes, std::vector<int>{200});
  }
  vesk::server::keyringAvailable = saved;
}

TEST(Http, StopClosesEveryConnectionAndLeavesNoThread) {
  // ThreadSanitizer starts a helper thread of its own with the first thread
  // a process makes and keeps it: it is up before the count is taken.
  std::thread([] {}).join();
  const int before = threadCount();
  std::atomic<bool> inStore = false;
  auto saved = vesk::server::keyringAvailable;
  vesk::server::keyringAvailable = [&] {
    inStore = true;
    std::this_thread::sleep_for(300ms);
    return true;
  };
  {
    Live live;
    EXPECT_GT(threadCount(), before);
    Wire idle(live.port);
    Wire partial(live.port);
    ASSERT_TRUE(partial.send("GET /api/status HTTP/1.1\r\nAuth"));
    std::string settings;
    std::thread reader([&] { settings = live.get("/api/config"); });
    while (!inStore) std::this_thread::sleep_for(5ms);
    live.stop();  // waits for the settings read still in the store
    reader.join();
    EXPECT_TRUE(idle.closedByPeer(5s));
    EXPECT_TRUE(partial.closedByPeer(5s));
    EXPECT_FALSE(Wire(live.port).ok());  // nothing accepts any more
  }
  vesk::server::keyringAvailable = saved;
  // The settings read probes for openconnect, whose child's reaper may
  // linger a moment; the server's own threads are gone at once.
  for (int i = 0; i < 200 && threadCount() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(threadCount(), before);
}

// The status as an event stream: the snapshot at once, then one event per
// change of what it says and none for news that changed nothing; the
// plain status for everything that does not ask for the stream.
TEST(StatusStream, SendsEachChangeOnceAndEndsWithTheConnection) {
  Live live;
  vesk::vpn::Manager& m = *live.srv->mgr;
  const std::string auth = "Authorization: Bearer " + live.srv->Token() + "\r\n";
  auto open = [&](const std::string& accept) {
    Wire w(live.port);
    EXPECT_TRUE(w.send("GET /api/status HTTP/1.1\r\n" + auth + "Accept: " + accept + "\r\n\r\n"));
    return w;
  };
  // What the stream has sent once `events` events have come.
  auto read = [](Wire& w, std::size_t events) {
    std::string got;
    // Events follow the header (when this read begins with it).
    auto count = [&] {
      std::size_t body = 0;
      if (got.starts_with("HTTP/")) {
        body = got.find("\r\n\r\n");
        if (body == std::string::npos) return std::size_t{0};
        body += 4;
      }
      std::size_t n = 0;
      for (auto at = got.find("\n\n", body); at != std::string::npos; at = got.find("\n\n", at + 2)) ++n;
      return n;
    };
    while (count() < events) {
      std::string part = w.readToEnd(10s, 1);
      if (part.empty()) break;
      got += part;
    }
    return got;
  };
  auto event = [&] { return "data: " + m.Snapshot().toJSON() + "\n\n"; };

  Wire a = open("text/html, text/event-stream;q=0.9");
  const std::string first = event();
  std::string got = read(a, 1);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Cache-Control: no-store\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + first)) << got;

  // News that changes nothing sends nothing: the next event is the change.
  for (int i = 0; i < 3; ++i) m.changed();
  {
    vesk::vpn::ManagerTestAccess r(m);
    std::lock_guard lk(r.mu);
    r.state = vesk::vpn::State::kError;
    r.errMsg = "Login failed.";
  }
  m.notify();
  EXPECT_EQ(read(a, 1), event());

  // Only a GET asking for the stream gets it.
  struct Case {
    std::string request;
    int code;
    std::string type;
  } cases[] = {
      {"GET /api/status HTTP/1.1\r\n" + auth + "Connection: close\r\n\r\n", 200,
       "application/json; charset=utf-8"},
      {"POST /api/status HTTP/1.1\r\n" + auth + "Accept: text/event-stream\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n", 200, "application/json; charset=utf-8"},
      {"GET /api/status HTTP/1.1\r\nAccept: text/event-stream\r\nConnection: close\r\n\r\n", 401,
       "application/json; charset=utf-8"},
      {"GET /api/status HTTP/1.1\r\n" + auth + "Accept: text/event-streams\r\nConnection: close\r\n\r\n", 200,
       "application/json; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer = roundTrip(live.port, c.request);
    EXPECT_EQ(answers(answer).codes, std::vector<int>{c.code});
    EXPECT_NE(answer.find("Content-Type: " + c.type + "\r\n"), std::string::npos) << answer;
  }

  // A peer that goes away leaves nothing behind; more streams than the
  // bound close the oldest; stopping closes the rest.
  a.close();
  m.notify();
  std::vector<Wire> streams;
  for (int i = 0; i < 33; ++i) {
    streams.push_back(open("text/event-stream"));
    // Its first event: the server holds it before the next one opens.
    EXPECT_TRUE(read(streams.back(), 1).ends_with(event())) << i;
  }
  EXPECT_TRUE(streams.front().closedByPeer(5s));
  live.stop();
  for (std::size_t i = 1; i < streams.size(); ++i) EXPECT_TRUE(streams[i].closedByPeer(5s)) << i;
}

}  // namespace

namespace {

// A body that carried the password or the one-time code is wiped once it
// is decoded, whatever the answer.
TEST(Bodies, SecretsAreWipedFromTheRequestOnceDecoded) {
  Api api;
  const std::pair<const char*, const char*> cases[] = {
      {"/api/config", R"({"server":"","username":"u","password":"pw-1234567890-abcdef"})"},
      {"/api/config", R"({"password":"pw-1234567890-abcdef")"},  // cut short: invalid
      {"/api/connect", R"({"otp":"123456"})"},
  };
  for (auto [path, body] : cases) {
    Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.headers.emplace("authorization", "Bearer " + api.srv->Token());
    const char* buf = req.body.data();
    const std::size_t n = req.body.size();
    Response res;
    api.srv->route(req, res);
    EXPECT_EQ(res.status, 400) << path;
    EXPECT_TRUE(req.body.empty()) << path;
    EXPECT_EQ(std::string(buf, n), std::string(n, '\0')) << path;  // the buffer stays with the string
  }
}

}  // namespace
