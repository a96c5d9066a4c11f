#include "server/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <filesystem>
#include <set>
#include <thread>

#include "base/secret.h"
#include "common/wire.h"
#include "secret/store.h"
#include "server/hooks.h"
#include "support/session_steps.h"
#include "vpn/errors.h"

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
      EXPECT_EQ(res.body, "{\"error\":\"unauthorized\",\"code\":\"unauthorized\"}\n");
    }
  }
}

TEST(LogRoute, AnEmptyLogBeforeAnySessionAndGetOnly) {
  Api api;
  const std::string auth = "Bearer " + api.srv->Token();
  EXPECT_EQ(api.call("GET", "/api/log", auth).body, "{\"lines\":[],\"cert\":null}\n");
  EXPECT_EQ(api.call("DELETE", "/api/log", auth).body, "{\"error\":\"GET required\",\"code\":\"method_not_allowed\"}\n");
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
  vesk::server::writeErr(res, vesk::server::ApiError::invalidBody, "<b>&");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"\\u003cb\\u003e\\u0026\",\"code\":\"invalid_body\"}\n");
}

// The codes are the API's promise to programs: one per reason, never two
// reasons under one code, and a lower layer's error keeps its reason when
// it travels wrapped.
TEST(WriteErr, EveryReasonHasItsOwnCode) {
  using vesk::server::ApiError;
  std::set<std::string_view> codes;
  for (int i = 0; i < vesk::server::kApiErrorCount; ++i) {
    const auto reason = static_cast<ApiError>(i);
    const std::string_view code = vesk::server::codeOf(reason);
    SCOPED_TRACE(std::string(code));
    EXPECT_FALSE(code.empty());
    EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos);
    EXPECT_TRUE(codes.insert(code).second) << "given twice";
    const int status = vesk::server::statusOf(reason);
    EXPECT_TRUE(status >= 400 && status < 600) << status;
  }
  struct Case {
    vesk::Error err;
    ApiError want;
  } cases[] = {
      {vesk::vpn::ErrAlreadyConnected, ApiError::alreadyConnected},
      {vesk::Error::wrap("keychain lookup failed: ", vesk::secret::ErrLocked), ApiError::keyringLocked},
      {vesk::Error("already connected — disconnect first"), ApiError::startFailed},  // the words alone: no reason
  };
  for (const auto& c : cases)
    EXPECT_EQ(vesk::server::reasonOf(c.err, ApiError::startFailed), c.want) << c.err.message();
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
  if (auto why = vesk::vpn::steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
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
  vesk::vpn::steps::connect(m);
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
  vesk::vpn::steps::disconnect(m);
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

namespace wiped {

// The marker, kept only XORed in the test's own memory, so that finding it
// means a copy the server left behind.
constexpr char kKey = 0x5a;
// The size of a thread's stack mapping (the default, RLIMIT_STACK's 8 MiB).
constexpr unsigned long kThreadStack = 8ul << 20;
std::string encoded(std::string_view plain) {
  std::string e(plain);
  for (char& c : e) c ^= kKey;
  return e;
}

// Appends the marker's plain bytes one by one, so no other copy is made.
void appendPlain(std::vector<char>& out, const std::string& enc) {
  for (char c : enc) out.push_back(static_cast<char>(c ^ kKey));
}

// Whether the writable memory where buffers live (the heap, the
// connections' slabs, any other anonymous mapping; freed memory included)
// holds the marker. Thread stacks are left out: they hold no buffer of a
// connection, but the vector registers that last copied a request, saved
// there when the thread is interrupted, may still carry a piece of it.
bool inMemory(const std::string& enc) {
  std::ifstream maps("/proc/self/maps");
  int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  std::vector<char> chunk(1 << 20);
  std::string line;
  bool found = false;
  while (!found && std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    if (line.find("[stack]") != std::string::npos || to - from == kThreadStack) continue;
    for (unsigned long at = from; at < to && !found;) {
      std::size_t want = std::min<unsigned long>(chunk.size(), to - at);
      ssize_t n = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      for (ssize_t i = 0; i + static_cast<ssize_t>(enc.size()) <= n && !found; ++i) {
        std::size_t k = 0;
        while (k < enc.size() && static_cast<char>(chunk[static_cast<std::size_t>(i) + k] ^ kKey) == enc[k]) ++k;
        found = k == enc.size();
      }
      // Overlap the next read by the marker's length, so no match is split.
      at += static_cast<unsigned long>(n) > enc.size() ? static_cast<unsigned long>(n) - enc.size() : static_cast<unsigned long>(n);
    }
  }
  ::close(mem);
  vesk::wipe(chunk.data(), chunk.size());
  return found;
}

}  // namespace wiped

// Request bodies carry the password and the one-time code: once answered,
// no copy is left in any buffer that held one (the first bytes read, the
// read buffer, the body), for a plain body, a chunked one, and a body
// followed by a pipelined request.
TEST(Http, ARequestBodyLeavesNoCopyBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory is terabytes of writable mappings, which a
  // search reads for hours; and its allocator keeps freed blocks aside. The
  // plain build makes this check.
  GTEST_SKIP() << "searching the whole memory is for the plain build";
#endif
  Live live;
  const std::string plainMarker = wiped::encoded("Qz7wK2pLm9Xv4Rt8Yb1Nc6Hd"), chunkMarker = wiped::encoded("Tg3sV8nBq5Wj0Fk7Lz2Mx9Pc");
  ASSERT_FALSE(wiped::inMemory(plainMarker));
  std::vector<char> wire;
  wire.reserve(4096);
  auto put = [&wire](std::string_view s) { wire.insert(wire.end(), s.begin(), s.end()); };
  const std::string auth = "Authorization: Bearer " + live.srv->Token() + "\r\n";
  // A body whose first JSON value ends before the marker: the marker lies
  // only in the server's buffers, never in the JSON reader's.
  put("POST /api/connect HTTP/1.1\r\n" + auth + "Content-Length: 36\r\n\r\n{\"otp\":\"1\"} ");
  wiped::appendPlain(wire, plainMarker);
  put("POST /api/connect HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n24\r\n{\"otp\":\"2\"} ");
  wiped::appendPlain(wire, chunkMarker);
  put("\r\n0\r\n\r\nGET /api/status HTTP/1.1\r\n" + auth + "Connection: close\r\n\r\n");
  Wire w(live.port);
  ASSERT_TRUE(w.send(std::string_view(wire.data(), wire.size())));
  vesk::wipe(wire.data(), wire.size());
  Answers a = answers(w.readToEnd());
  EXPECT_EQ(a.codes, (std::vector<int>{400, 400, 200}));
  EXPECT_FALSE(wiped::inMemory(plainMarker));
  EXPECT_FALSE(wiped::inMemory(chunkMarker));
}

// A server destroyed without stop(): on a loop that runs on with its
// connections' handlers still queued, and on a loop that only runs after
// it is gone. Nothing the loop runs afterwards touches the freed server
// (the sanitizer builds see any such touch).
TEST(Http, DestroyedWithoutStopLeavesTheLoopNothingOfIt) {
  {
    boost::asio::io_context loop(1);
    auto work = boost::asio::make_work_guard(loop);
    std::thread runner([&loop] { loop.run(); });
    auto srv = vesk::server::Server::New(vesk::vpn::Manager::NewWithoutMonitor()).value();
    std::string addr = srv->listen(loop).value();
    const int port = std::stoi(addr.substr(addr.find(':') + 1));
    Wire partial(port), kept(port);
    ASSERT_TRUE(partial.send("GET /api/status HTTP/1.1\r\n"));
    ASSERT_TRUE(kept.send("GET /api/status HTTP/1.1\r\nAuthorization: Bearer " + srv->Token() + "\r\n\r\n"));
    ASSERT_TRUE(kept.readToEnd(10s, 1).starts_with("HTTP/1.1 200"));
    srv.reset();
    std::promise<void> ran;
    boost::asio::post(loop, [&ran] { ran.set_value(); });
    ran.get_future().wait();
    EXPECT_EQ(partial.readToEnd(), "");
    work.reset();
    loop.stop();
    runner.join();
  }
  {
    boost::asio::io_context loop(1);
    auto srv = vesk::server::Server::New(vesk::vpn::Manager::NewWithoutMonitor()).value();
    ASSERT_TRUE(srv->listen(loop));
    srv.reset();
    loop.run();
  }
}
