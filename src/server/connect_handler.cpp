// Opening and closing the tunnel through the API. The handlers only decode,
// call the session manager and encode; the settings and the password are
// read afresh on every request.
#include <string.h>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "config/config.h"
#include "server/hooks.h"
#include "server/server.h"

namespace vesk::server {

namespace {

// The body of a connect request.
struct connectReq {
  std::string OTP;
};

bool sameKeyFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decodes the first JSON value of the (already limited) body into a
// connectReq, the way a streaming decoder does: whatever follows a
// complete first value is never looked at. The key matches regardless of
// letter case, a later member wins, and null leaves the code empty.
Result<connectReq> decodeConnectReq(std::string_view body) {
  using Json = nlohmann::ordered_json;
  Json j;
  try {
    nlohmann::detail::json_sax_dom_parser<Json> sax(j, false);
    if (!Json::sax_parse(body.begin(), body.end(), &sax, Json::input_format_t::json, false) || sax.is_errored())
      return fail("invalid request body");
  } catch (const std::exception&) {
    return fail("invalid request body");
  }
  connectReq req;
  if (j.is_null()) return req;
  if (!j.is_object()) return fail("invalid request body");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!sameKeyFolded(it.key(), "otp")) continue;
    if (it->is_null()) continue;
    if (!it->is_string()) return fail("invalid request body");
    req.OTP = it->get<std::string>();
  }
  return req;
}

}  // namespace

void Server::handleConnect(const Request& req, Response& res) {
  if (req.method != "POST") return writeErr(res, 405, "POST required");
  auto body = decodeConnectReq(limitedBody(req));
  if (!body) return writeErr(res, 400, "invalid request body");

  config::Loaded cfg = config::Load();
  if (!cfg.status) return writeErr(res, 500, "could not read configuration: " + cfg.status.error().message());
  if (cfg.config.Server.empty() || cfg.config.Username.empty())
    return writeErr(res, 400, "not configured — set the server and credentials first");

  auto password = getPassword(cfg.config.Username);
  if (!password) return writeErr(res, 400, "no stored password — open settings and save your credentials");

  vpn::Options opts;
  opts.Server = cfg.config.Server;
  opts.Username = cfg.config.Username;
  opts.Password = std::move(*password);
  opts.OTP = std::string(unicode::trimSpace(body->OTP));
  opts.ServerCert = cfg.config.ServerCert;
  Status st = mgr->Connect(opts);
  explicit_bzero(opts.Password.data(), opts.Password.size());
  if (!st) return writeErr(res, 400, st.error().message());
  writeJSON(res, 202, mgr->Snapshot().toJSON());
}

void Server::handleDisconnect(const Request& req, Response& res) {
  if (req.method != "POST") return writeErr(res, 405, "POST required");
  if (Status st = mgr->Disconnect(); !st) return writeErr(res, 409, st.error().message());
  writeJSON(res, 200, mgr->Snapshot().toJSON());
}

}  // namespace vesk::server
