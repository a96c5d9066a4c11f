// The executable as a user starts it: flags, serve mode, the API and page
// over real HTTP, and shut-down by signal.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

#include "base/process.h"
#include "common/wire.h"

namespace {

using vesk::process::Launch;

vesk::process::Output runBinaryAs(std::string program, std::vector<std::string> args) {
  Launch s;
  s.program = std::move(program);
  s.args = std::move(args);
  return vesk::process::run(s, std::chrono::seconds(10)).value();
}
vesk::process::Output runBinary(std::vector<std::string> args) { return runBinaryAs(VESK_BINARY, std::move(args)); }

// A client in serve mode, stopped by SIGTERM at the end of the test.
struct Served {
  std::unique_ptr<vesk::process::Child> child;
  // Held by the sink while it appends to err and by the constructor while it searches there.
  std::mutex mu;
  std::string err;
  std::string host, token;
  // Stays 0 until the address line has been seen, so a test checks it before using the client.
  int port = 0;

  Served() {
    Launch s;
    s.program = VESK_BINARY;
    s.args = {"-serve", "extra", "words"};
    s.output = Launch::Output::Sink;
    // The sink keeps `this`, so a Served must stay where it was built; the mutex member already
    // rules out copying and moving.
    s.sink = [this](std::string_view d) {
      std::lock_guard lk(mu);
      err.append(d);
    };
    child = vesk::process::Child::start(s).value();
    // Captures the port and the 64-digit token. The closing line feed in the pattern holds the
    // match back until the whole line has arrived, in however many chunks.
    static const std::regex line(
        "^Stormglider · Vesk Vantu — serving at http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{64}) "
        "\\(--serve, no window\\)\n");
    // Up to 500 rounds with 10 ms sleeps give the client about 5 seconds to start; after that the
    // port is left at 0.
    for (int i = 0; i < 500 && port == 0; ++i) {
      {
        // The lock covers the use of the match too: m points into err, and an append by the sink
        // could move the text under it.
        std::lock_guard lk(mu);
        std::smatch m;
        if (std::regex_search(err, m, line)) {
          port = std::stoi(m[1]);
          token = m[2];
        }
      }
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Gives the exit code, or the negated signal number if the signal itself ended the process: an
  // unhandled SIGTERM gives -15. A result of 0 therefore means the client caught the signal and
  // exited normally.
  int stop(int sig = SIGTERM) {
    (void)child->signal(sig);
    auto st = child->wait();
    return st.exited ? st.code : -st.signal;
  }
};

TEST(Entry, VersionHelpAndBadFlags) {
  // The version flag wins over -serve; otherwise this run would go on serving instead of ending
  // with code 0.
  auto v = runBinary({"-psn_0_1", "-version", "-serve"});
  EXPECT_EQ(v.output, "vesk-vpn-gui 1.2.2\n");
  EXPECT_EQ(v.state.code, 0);

  auto h = runBinary({"-h"});
  EXPECT_EQ(h.state.code, 0);
  EXPECT_EQ(h.output, std::string("Usage of ") + VESK_BINARY +
                          ":\n  -serve\n    \tserve the UI and print its URL without opening a window\n"
                          "  -snapshot string\n    \trender the window to this PNG file and quit\n"
                          "  -version\n    \tprint version and exit\n");

  for (auto args : {std::vector<std::string>{"-psn"}, {"--psn_1"}, {"-nope"}}) {
    auto bad = runBinary(args);
    EXPECT_EQ(bad.state.code, 2) << args[0];
    // The message shows one dash however many were typed: "--psn_1" is cut to "psn_1" and expected
    // as "-psn_1". Searching backwards from position 0 makes this a prefix test, as the usage text
    // follows.
    EXPECT_EQ(bad.output.rfind("flag provided but not defined: -" + args[0].substr(args[0].find_first_not_of('-')), 0), 0u)
        << bad.output;
    EXPECT_NE(bad.output.find("Usage of "), std::string::npos);
  }
}

TEST(Entry, ServeModeAnswersTheApiAndThePage) {
  Served a;
  ASSERT_NE(a.port, 0) << a.err;
  httplib::Client cli("127.0.0.1", a.port);

  auto status = cli.Get("/api/status", {{"Authorization", "Bearer " + a.token}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // Compares the whole body, so a renamed, added or reordered field, or a lost final line feed,
  // fails here.
  EXPECT_EQ(status->body,
            "{\"state\":\"disconnected\",\"server\":\"\",\"username\":\"\",\"ip\":\"\",\"error\":\"\",\"errorCode\":\"\",\"since\":0,"
            "\"uptime\":0,\"downBps\":0,\"upBps\":0,\"rxBytes\":0,\"txBytes\":0,\"latencyMs\":0,"
            "\"reconnecting\":false}\n");

  auto denied = cli.Get("/api/status");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, "{\"error\":\"unauthorized\",\"code\":\"unauthorized\"}\n");

  // The page and its script are fetched without the token, unlike the API.
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("app.js"), std::string::npos);
  auto script = cli.Get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // The trailing slash makes this another path, and it answers 404 even though no token is sent.
  auto missing = cli.Get("/api/status/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // Another instance draws its own port and token.
  Served b;
  ASSERT_NE(b.port, 0);
  EXPECT_NE(a.port, b.port);
  EXPECT_NE(a.token, b.token);

  EXPECT_EQ(a.stop(SIGTERM), 0);
  EXPECT_EQ(b.stop(SIGINT), 0);
}

// Open connections, idle or half-sent, never hold up the shut-down.
TEST(Entry, SigtermEndsTheClientWithConnectionsOpen) {
  Served a;
  ASSERT_NE(a.port, 0) << a.err;
  // Three stages of a connection: nothing sent, a request cut off inside a header, and a complete
  // request whose connection stays open.
  vesk::testing::Wire idle(a.port), partial(a.port), kept(a.port);
  ASSERT_TRUE(partial.send("GET /api/status HTTP/1.1\r\nAuthoriz"));
  ASSERT_TRUE(kept.send("GET /api/status HTTP/1.1\r\nAuthorization: Bearer " + a.token + "\r\n\r\n"));
  // The answer, however late it comes; the connection stays open after it.
  std::string answer;
  while (answer.find("\r\n") == std::string::npos) {
    // A cap of 1 byte makes the read return after its first piece, which may still be longer. With
    // the default cap it would wait out the limit, since the peer keeps the connection open. An
    // empty piece means a timeout or a close, and ends the loop.
    std::string piece = kept.readToEnd(std::chrono::seconds(10), 1);
    if (piece.empty()) break;
    answer += piece;
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(a.stop(SIGTERM), 0);
  // Bytes still unread are drained first, so only an end of stream or a reset counts as closed.
  for (auto* w : {&idle, &partial, &kept}) EXPECT_TRUE(w->closedByPeer(std::chrono::seconds(1)));
}

#ifdef __linux__
// Lists the files mapped into a running process, shared libraries among them. The text is empty if
// the process is gone, so call this before stop().
std::string mapsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// libsecret and GLib come with the password store's module, loaded when the
// store is first used; the executable itself (and so the supervisor) never
// needs them.
TEST(Entry, ThePasswordStoreLibrariesLoadOnFirstUse) {
  // ldd shows what is linked in, directly or through other libraries, but not what is loaded at
  // run time; the maps below cover that.
  auto ldd = runBinaryAs("ldd", {VESK_BINARY});
  ASSERT_EQ(ldd.state.code, 0) << ldd.output;
  for (const char* lib : {"libsecret", "libglib", "libgio", "libgcrypt"})
    EXPECT_EQ(ldd.output.find(lib), std::string::npos) << lib << " in\n" << ldd.output;

  Served a;
  ASSERT_NE(a.port, 0) << a.err;
  // The client is already serving here, so start-up alone has not loaded the library.
  EXPECT_EQ(mapsOf(a.child->pid()).find("libsecret"), std::string::npos);
  httplib::Client cli("127.0.0.1", a.port);
  // This request is the first use of the store; the maps are read again only after its answer,
  // when the module must be in place.
  auto config = cli.Get("/api/config", {{"Authorization", "Bearer " + a.token}});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200) << config->body;
  std::string maps = mapsOf(a.child->pid());
  EXPECT_NE(maps.find("vesk-vpn-gui-secret.so"), std::string::npos);
  EXPECT_NE(maps.find("libsecret"), std::string::npos);
  EXPECT_EQ(a.stop(SIGTERM), 0);
}
#endif

}  // namespace
