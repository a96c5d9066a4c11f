// Session control through the API, as root: the client runs the supervisor
// directly, and the supervisor runs the fake openconnect of its bundle.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "secret/store.h"
#include "vpn/params.h"

namespace vesk::testing {
namespace {

const std::string kPassword = "Pw-7gQ!zr$x";

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a keyring session (tests/keyring-session)";
    if (geteuid() != 0) GTEST_SKIP() << "runs the supervisor without sudo, as root";
    user = "alice-" + std::to_string(getpid());
    ASSERT_TRUE(secret::Set(user, kPassword));
    settings(R"({"server": "vpn.example.com", "username": ")" + user + "\"}");
    process::Launch launch;
    launch.program = bundle.exe;
    launch.args = {"-serve"};
    launch.env = environment({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}, {"HOME=" + home.path});
    client = Client::start(std::move(launch));
    ASSERT_TRUE(client) << "the client did not print its URL";
  }
  void TearDown() override {
    client.reset();
    if (!user.empty()) (void)secret::Delete(user);
    for (pid_t p : processesWith(bundle.root.path)) kill(p, SIGKILL);
  }

  void settings(const std::optional<std::string>& json) {
    std::string dir = home / ".config/vesk";
    fs::create_directories(dir);
    if (json)
      writeFile(dir + "/vpn.json", *json);
    else
      fs::remove(dir + "/vpn.json");
  }
  Reply connect(const std::string& body = R"({"otp":"123456"})") { return client->call("POST", "/api/connect", body); }
  bool settlesIn(const std::string& state) {
    return waitUntil([&] { return client->state() == state; });
  }

  TempDir home;
  Bundle bundle;
  std::string user;
  std::unique_ptr<Client> client;
};

TEST_F(Session, ConnectsAndDisconnectsOnRequest) {
  bundle.mode("wait");
  // Whatever follows the first JSON value is never read.
  Reply r = connect(R"({"otp":" \t123456 "} trailing [ data)");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body["state"], "connecting");
  EXPECT_EQ(r.body["server"], "vpn.example.com");
  EXPECT_EQ(r.body["username"], user);
  EXPECT_EQ(r.body["ip"], "");
  EXPECT_EQ(r.body["since"], 0);
  ASSERT_TRUE(waitUntil([&] { return bundle.ready(); }));
  EXPECT_EQ(bundle.record("stdin"), kPassword + "123456\n") << "password, trimmed code, one line feed";
  EXPECT_EQ(bundle.record("uid"), "0\n");

  // The credentials travel only through the pipe.
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* f : {"/cmdline", "/environ"})
      EXPECT_EQ(readFile(e.path().string() + f).find(kPassword), std::string::npos) << "/proc/" << name << f;
  }

  Reply again = connect();
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], "already connected — disconnect first");
  EXPECT_EQ(again.body["code"], "already_connected");
  EXPECT_TRUE(alive(bundle.fakePid()));
  EXPECT_FALSE(bundle.interrupted());

  Reply d = client->call("POST", "/api/disconnect");
  EXPECT_EQ(d.status, 200);
  // The state changes only when the child has ended, which on a busy
  // machine may already have happened by the time the answer is built.
  EXPECT_TRUE(d.body["state"] == "connecting" || d.body["state"] == "disconnected") << d.body;
  ASSERT_TRUE(settlesIn("disconnected"));
  auto s = client->status();
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["server"], "vpn.example.com");
  EXPECT_EQ(s["username"], user);
  EXPECT_TRUE(bundle.interrupted());
  EXPECT_TRUE(waitUntil([&] { return bundle.sessionProcesses().empty(); }));

  Reply none = client->call("POST", "/api/disconnect");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["error"], "not connected");
  EXPECT_EQ(none.body["code"], "not_connected");
}

// Every session ends in "error" when no stop was asked for; the message is
// the telling line of openconnect's output, else how it ended. Each new
// connect starts from the previous "error".
TEST_F(Session, UnrequestedEndsSettleInError) {
  struct Case {
    std::string mode, output, error;
  } cases[] = {
      {"exit1", "POST https://vpn.example.com/\nLogin failed.\nPlease enter your password.\nFailed to complete authentication\n",
       "Login failed."},
      {"exit1", "", "openconnect exited: exit status 1"},
      {"exit0", "", "connection closed by the server"},
      {"exit1", "Session terminated by server; exiting.\n", "Session terminated by server; exiting."},
  };
  std::string previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    bundle.mode(c.mode, c.output);
    // The session ends only once its answer is here: on a busy machine the
    // fake could otherwise end it before the answer is built.
    bundle.hold();
    Reply r = connect();
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.body["state"], "connecting");
    EXPECT_EQ(r.body["error"], "");
    bundle.release();
    ASSERT_TRUE(settlesIn("error"));
    auto s = client->status();
    EXPECT_EQ(s["error"], c.error);
    EXPECT_EQ(s["server"], "vpn.example.com");
    EXPECT_EQ(s["ip"], "");
    EXPECT_EQ(s["since"], 0);
    EXPECT_EQ(s["uptime"], 0);

    // The log holds this session's output and nothing of the last one's;
    // the credential line that the fake read is never among it.
    Reply log = client->call("GET", "/api/log");
    ASSERT_EQ(log.status, 200);
    std::string all;
    for (const auto& l : log.body["lines"]) all += l.get<std::string>() + "\n";
    EXPECT_NE(all.find(c.output), std::string::npos) << all;
    if (!previous.empty()) {
      EXPECT_EQ(all.find(previous), std::string::npos) << all;
    }
    previous = c.output;
    EXPECT_EQ(all.find(kPassword), std::string::npos);
    EXPECT_EQ(all.find("123456"), std::string::npos);
    EXPECT_EQ(bundle.record("stdin"), kPassword + "123456\n");
    EXPECT_TRUE(log.body["cert"].is_null());
  }
}

TEST_F(Session, OverlappingConnectsStartOneSession) {
  bundle.mode("wait");
  Reply a, b;
  std::thread t([&] { a = connect(); });
  b = connect();
  t.join();
  std::vector<int> statuses = {a.status, b.status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{202, 400}));
  EXPECT_EQ((a.status == 400 ? a : b).body["error"], "already connected — disconnect first");
  ASSERT_TRUE(waitUntil([&] { return bundle.ready(); }));
  EXPECT_EQ(client->call("POST", "/api/disconnect").status, 200);
  EXPECT_TRUE(settlesIn("disconnected"));
}

// Refused requests leave the last session's record exactly as it was and
// start nothing.
TEST_F(Session, RefusedRequestsChangeNothing) {
  bundle.mode("exit1", "Failed to connect to host vpn.example.com\n");
  ASSERT_EQ(connect().status, 202);
  ASSERT_TRUE(settlesIn("error"));
  bundle.mode("wait");
  const auto before = client->status();

  const std::string good = R"({"server": "vpn.example.com", "username": ")" + user + "\"}";
  const std::string badServerMsg = vpn::Options{"vpn example", user, "", "", ""}.Validate().error().message();
  struct Case {
    std::optional<std::string> settings;
    std::string method, path, body;
    int status;
    std::string error;  // a prefix for 500
    std::string code;
  } cases[] = {
      {good, "GET", "/api/connect", "", 405, "POST required", "method_not_allowed"},
      {good, "GET", "/api/disconnect", "", 405, "POST required", "method_not_allowed"},
      {good, "POST", "/api/disconnect", "", 409, "not connected", "not_connected"},
      {good, "POST", "/api/connect", "", 400, "invalid request body", "invalid_body"},
      {good, "POST", "/api/connect", "[1]", 400, "invalid request body", "invalid_body"},
      {good, "POST", "/api/connect", R"({"otp":5})", 400, "invalid request body", "invalid_body"},
      {good, "POST", "/api/connect", R"({"otp":")" + std::string(70000, '1') + "\"}", 400, "invalid request body",
       "invalid_body"},
      {good, "POST", "/api/connect", R"({"otp":"12\n34"})", 400, "the password and the one-time code cannot contain line breaks",
       "credentials_line_break"},
      {std::nullopt, "POST", "/api/connect", "{}", 400, "not configured — set the server and credentials first",
       "not_configured"},
      {R"({"server": "vpn.example.com", "username": "nobody-stored"})", "POST", "/api/connect", "{}", 400,
       "no stored password — open settings and save your credentials", "no_password"},
      {R"({"server": "vpn example", "username": ")" + user + "\"}", "POST", "/api/connect", "{}", 400, badServerMsg,
       "server_invalid"},
      {"{", "POST", "/api/connect", "{}", 500, "could not read configuration: ", "settings_unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 40));
    settings(c.settings);
    Reply r = client->call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body["error"].get<std::string>().starts_with(c.error)) << r.body;
    if (c.status != 500) {
      EXPECT_EQ(r.body["error"], c.error);
    }
    EXPECT_EQ(r.body["code"], c.code);
    EXPECT_EQ(client->status(), before);
  }
  EXPECT_FALSE(bundle.has("argv")) << "nothing was started";
  // A supervisor started ahead of the checks is gone with the refusal.
  EXPECT_TRUE(waitUntil([&] { return bundle.sessionProcesses().empty(); }));
}

// However the client ends, the closed pipe makes the supervisor stop
// openconnect, and nothing of the session is left.
TEST_F(Session, KilledClientTakesTheTunnelDown) {
  bundle.mode("wait");
  ASSERT_EQ(connect().status, 202);
  ASSERT_TRUE(waitUntil([&] { return bundle.ready(); }));
  pid_t fake = bundle.fakePid();
  ASSERT_TRUE(client->proc->child->signal(SIGKILL));
  EXPECT_TRUE(waitUntil([&] { return bundle.interrupted(); }, 7s));
  EXPECT_TRUE(waitUntil([&] { return !alive(fake) && bundle.sessionProcesses().empty(); }));
}

}  // namespace
}  // namespace vesk::testing
