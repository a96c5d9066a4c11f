#include "server/server.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using vesk::server::Request;
using vesk::server::Response;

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
