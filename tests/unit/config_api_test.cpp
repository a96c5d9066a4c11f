// The settings endpoint over HTTP: the main flows against the real
// keyring, the failure rows with the store hooks rebound to fakes; and what
// connect answers when the password cannot be read.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "secret/store.h"
#include "server/hooks.h"
#include "server/server.h"
#if !defined(__APPLE__)
#include "support/secret_service_testing.h"
#endif

namespace {

namespace fs = std::filesystem;

class ConfigApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a keyring session (tests/keyring-session)";
    file_ = vesk::config::path();
    fs::remove(file_);
    for (const char* u : {"alice", "bob", "Alice", "carol"}) (void)vesk::secret::Delete(u);
    srv_ = vesk::server::Server::New(vesk::vpn::Manager::NewWithoutMonitor()).value();
    auto addr = srv_->listen().value();
    port_ = std::stoi(addr.substr(addr.find(':') + 1));
    loop_ = std::thread([s = srv_.get()] { (void)s->serve(); });
    saved_ = {vesk::server::getPassword, vesk::server::hasPassword, vesk::server::setPassword,
              vesk::server::deletePassword};
  }
  void TearDown() override {
    if (!srv_) return;
    vesk::server::getPassword = saved_.get;
    vesk::server::hasPassword = saved_.has;
    vesk::server::setPassword = saved_.set;
    vesk::server::deletePassword = saved_.del;
    for (const char* u : {"alice", "bob", "Alice", "carol"}) (void)vesk::secret::Delete(u);
    fs::remove(file_);
    srv_->stop();
    loop_.join();
  }

  httplib::Result call(const std::string& method, const std::string& body = "") {
    httplib::Client cli("127.0.0.1", port_);
    httplib::Headers h{{"Authorization", "Bearer " + srv_->Token()}};
    if (method == "GET") return cli.Get("/api/config", h);
    if (method == "PUT") return cli.Put("/api/config", h, body, "application/json");
    return cli.Post("/api/config", h, body, "application/json");
  }
  // POST /api/connect: its error text, or "" when it was not refused.
  std::string connectRefusal() {
    httplib::Client cli("127.0.0.1", port_);
    auto r = cli.Post("/api/connect", {{"Authorization", "Bearer " + srv_->Token()}}, "{}", "application/json");
    if (!r) return "<no answer>";
    if (r->status != 400) return "<status " + std::to_string(r->status) + ">";
    return r->body;
  }
  std::string stored(const std::string& user) {
    auto p = vesk::secret::Get(user);
    return p ? std::string(p->view()) : "<none>";
  }
  std::string fileText() {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string file_;
  int port_ = 0;
  std::unique_ptr<vesk::server::Server> srv_;
  std::thread loop_;
  struct {
    decltype(vesk::server::getPassword) get;
    decltype(vesk::server::hasPassword) has;
    decltype(vesk::server::setPassword) set;
    decltype(vesk::server::deletePassword) del;
  } saved_;
};

TEST_F(ConfigApi, SavesMovesAndReportsAgainstTheRealKeyring) {
  auto r = call("GET");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind(R"({"server":"","username":"","serverCert":"","hasPassword":false,"configured":false,)", 0),
            0u)
      << r->body;
  EXPECT_NE(r->body.find(R"("keyring":true,"keyringLocked":false})"), std::string::npos) << r->body;

  // First save without a password: the file only.
  r = call("POST", R"({"server":" vpn.example.com ","username":"\talice ","password":""})");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind(
                R"({"server":"vpn.example.com","username":"alice","serverCert":"","hasPassword":false,"configured":false,)",
                0),
            0u)
      << r->body;
  EXPECT_EQ(fileText(), "{\n  \"server\": \"vpn.example.com\",\n  \"username\": \"alice\"\n}\n");
  struct stat st{};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same name with a password (white space in it stays).
  r = call("POST", R"({"server":"vpn.example.com","username":"alice","password":" pa ss "})");
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("hasPassword":true,"configured":true)"), std::string::npos) << r->body;
  EXPECT_EQ(stored("alice"), " pa ss ");
  EXPECT_EQ(r->body.find("pa ss"), std::string::npos);

  // Rename without a password moves it; a change of letter case counts.
  r = call("POST", R"({"server":"vpn.example.com","username":"Alice"})");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(stored("Alice"), " pa ss ");
  EXPECT_EQ(stored("alice"), "<none>");

  // Rename with a new password: the new one under the new name, old gone.
  r = call("POST", R"({"server":"vpn.example.com","username":"bob","password":"new","serverCert":"pin-sha256:qwnLtb8UCSFVDSGrd/b8T3q/8RgpGQtJt/XoICBQ5wI="})");
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(stored("bob"), "new");
  EXPECT_EQ(stored("Alice"), "<none>");
  EXPECT_NE(fileText().find("\"serverCert\": \"pin-sha256:"), std::string::npos);

  // Rename when the old name has nothing stored: nothing changes.
  (void)vesk::secret::Delete("bob");
  std::string before = fileText();
  r = call("POST", R"({"server":"vpn.example.com","username":"carol"})");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body,
            "{\"error\":\"nothing was saved: the stored password could not be moved to the new username — enter the "
            "password and save again\",\"code\":\"password_not_movable\"}\n");
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(stored("carol"), "<none>");
}

#if !defined(__APPLE__)
// A password behind a locked keyring is not "no password": the settings
// answer says locked, so the page asks to unlock instead of for the
// password again, and a connect says what to do about it.
TEST_F(ConfigApi, ALockedKeyringIsToldApartFromNoPassword) {
  const std::string noPassword =
      "{\"error\":\"no stored password — open settings and save your credentials\",\"code\":\"no_password\"}\n";
  ASSERT_EQ(call("POST", R"({"server":"vpn.example.com","username":"alice"})")->status, 200);
  auto r = call("GET");
  EXPECT_NE(r->body.find(R"("hasPassword":false,"configured":false,)"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("keyringLocked":false})"), std::string::npos) << r->body;
  EXPECT_EQ(connectRefusal(), noPassword);

  auto locked = vesk::secret::testing::LockedCollection::Create("vesk-vpn", "alice", "behind the lock");
  ASSERT_TRUE(locked) << locked.error().message();
  for (const char* method : {"GET", "POST"}) {
    r = call(method, R"({"server":"vpn.example.com","username":"alice"})");
    EXPECT_EQ(r->status, 200) << method;
    EXPECT_NE(r->body.find(R"("hasPassword":false,"configured":false,)"), std::string::npos) << method << r->body;
    EXPECT_NE(r->body.find(R"("keyring":true,"keyringLocked":true})"), std::string::npos) << method << r->body;
    EXPECT_EQ(r->body.find("behind the lock"), std::string::npos);
  }
  EXPECT_EQ(connectRefusal(),
            "{\"error\":\"the keyring is locked — unlock it (log out and back in, or unlock the “Login” keyring in "
            "Passwords and Keys), then connect again\",\"code\":\"keyring_locked\"}\n");

  // Any other failure of the store still reads as no password.
  vesk::server::getPassword = [](const std::string&) -> vesk::Result<vesk::SecretBytes> {
    return vesk::fail("keychain lookup failed: the keyring service did not answer within 4 seconds (OSStatus 24)");
  };
  EXPECT_EQ(connectRefusal(), noPassword);
}
#endif

TEST_F(ConfigApi, BadRequestsChangeNothing) {
  std::string big = R"({"server":"vpn.example.com","username":"alice","password":")" + std::string(70000, 'x') + "\"}";
  struct Case {
    std::string method, body;
    int status;
    std::string message, code;
  } cases[] = {
      {"PUT", "{}", 405, "GET or POST required", "method_not_allowed"},
      {"POST", "", 400, "invalid request body", "invalid_body"},
      {"POST", "{\"server\":", 400, "invalid request body", "invalid_body"},
      {"POST", R"({"server":5,"username":"alice"})", 400, "invalid request body", "invalid_body"},
      {"POST", "[1]", 400, "invalid request body", "invalid_body"},
      {"POST", big, 400, "invalid request body", "invalid_body"},
      {"POST", R"({"server":"  ","username":"alice"})", 400, "server and username are required", "settings_required"},
      {"POST", "null", 400, "server and username are required", "settings_required"},
      // The settings' own checks give each reason its code.
      {"POST", R"({"server":"vpn example","username":"alice"})", 400, "the server is not a valid host name",
       "server_invalid"},
      {"POST", R"({"server":"vpn.example.com:0","username":"alice"})", 400,
       "the server's port must be a number between 1 and 65535", "port_invalid"},
      {"POST", R"({"server":"vpn.example.com","username":"alice","serverCert":"pin"})", 400,
       "the certificate pin is not in a form openconnect accepts (pin-sha256:…, sha256:…, sha1:… or a hex SHA-1)",
       "pin_invalid"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(r->body, "{\"error\":\"" + c.message + "\",\"code\":\"" + c.code + "\"}\n") << c.body.substr(0, 40);
  }
  EXPECT_FALSE(fs::exists(file_));
  // What follows the first JSON value is not read, as a streaming decoder does.
  auto r = call("POST", R"({"server":"vpn.example.com","username":"alice"} trailing garbage)");
  EXPECT_EQ(r->status, 200);
}

TEST_F(ConfigApi, StoreFailuresAreReportedWithWhatChanged) {
  ASSERT_EQ(call("POST", R"({"server":"vpn.example.com","username":"alice","password":"old"})")->status, 200);

  // The moved copy cannot be stored: nothing changes.
  vesk::server::setPassword = [](const std::string&, std::string_view) -> vesk::Status {
    return vesk::fail("keychain set failed: refused (OSStatus 5)");
  };
  auto r = call("POST", R"({"server":"vpn.example.com","username":"bob"})");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body,
            "{\"error\":\"nothing was saved: the password could not be stored under the new username: keychain set "
            "failed: refused (OSStatus 5)\",\"code\":\"password_move_failed\"}\n");
  EXPECT_NE(fileText().find("\"alice\""), std::string::npos);

  // A new password the store refuses after the file was written.
  r = call("POST", R"({"server":"vpn2.example.com","username":"alice","password":"x"})");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body,
            "{\"error\":\"the settings were saved but the password was not: keychain set failed: refused (OSStatus "
            "5)\",\"code\":\"password_not_saved\"}\n");
  EXPECT_NE(fileText().find("vpn2.example.com"), std::string::npos);
  EXPECT_EQ(stored("alice"), "old");
  vesk::server::setPassword = saved_.set;

  // The file cannot be written: the moved copy is removed again.
  fs::remove(file_);
  fs::create_directories(file_);  // a folder where the file must go
  ASSERT_TRUE(vesk::secret::Set("alice", "old").has_value());
  vesk::server::hasPassword = [](const std::string&) { return true; };
  r = call("POST", R"({"server":"vpn.example.com","username":"bob"})");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.rfind("{\"error\":\"could not save defaults: ", 0), 0u) << r->body;
  EXPECT_TRUE(r->body.ends_with("\",\"code\":\"settings_not_saved\"}\n")) << r->body;
  EXPECT_EQ(stored("bob"), "<none>");
  EXPECT_EQ(stored("alice"), "old");
  fs::remove_all(file_);
}

}  // namespace
