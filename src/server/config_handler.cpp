// GET/POST /api/config: the saved settings, and saving them together with
// the password, which goes only to the password store.
#include <unistd.h>

#include "base/json.h"
#include "base/json_read.h"
#include "base/unicode.h"
#include "config/config.h"
#include "server/hooks.h"
#include "server/server.h"
#include "vpn/detect.h"
#include "vpn/params.h"

namespace vesk::server {

namespace {

struct configReq {
  std::string Server;
  std::string Username;
  std::string Password;
  std::string ServerCert;
};

struct configResp {
  std::string Server;
  std::string Username;
  std::string ServerCert;
  bool HasPassword = false;
  bool Configured = false;
  bool Root = false;
  bool Openconnect = false;
  bool Keyring = false;
  // No password could be read because the keyring is locked: one may well
  // be stored, and the page says to unlock instead of asking for it.
  bool KeyringLocked = false;

  std::string toJSON() const {
    json::Writer w;
    w.beginObject()
        .key("server").string(Server)
        .key("username").string(Username)
        .key("serverCert").string(ServerCert)
        .key("hasPassword").boolean(HasPassword)
        .key("configured").boolean(Configured)
        .key("root").boolean(Root)
        .key("openconnect").boolean(Openconnect)
        .key("keyring").boolean(Keyring)
        .key("keyringLocked").boolean(KeyringLocked)
        .endObject();
    return w.take();
  }
};

Result<configReq> decodeConfigReq(std::string_view body) {
  auto v = json::decodeFirst(body);
  if (!v) return fail(v.error());
  configReq r;
  for (auto [name, field] : {std::pair{"server", &r.Server}, {"username", &r.Username},
                             {"password", &r.Password}, {"serverCert", &r.ServerCert}}) {
    if (auto st = json::textMember(*v, name, *field); !st) return fail(st.error());
  }
  return r;
}

void fillFlags(configResp& r) {
  // Asked only when no password could be read, so a readable one costs no
  // second trip to the keyring.
  r.KeyringLocked = !r.HasPassword && !r.Username.empty() && passwordLocked(r.Username);
  r.Root = geteuid() == 0;
  r.Openconnect = vpn::findOpenconnect().has_value();
  r.Keyring = keyringAvailable();
}

struct Outcome {
  int status = 0;
  std::string message;
};

Outcome saveSettings(const std::string& server, const std::string& user, const std::string& password,
                     const std::string& cert) {
  std::string prevUser = config::Load().config.Username;
  bool changed = !prevUser.empty() && prevUser != user;
  bool move = changed && password.empty();
  if (move) {
    auto old = getPassword(prevUser);
    if (!old)
      return {400,
              "nothing was saved: the stored password could not be moved to the new username — enter the password "
              "and save again"};
    auto st = setPassword(user, *old);
    std::fill(old->begin(), old->end(), '\0');
    if (!st) return {500, "nothing was saved: the password could not be stored under the new username: " + st.error().message()};
  }
  if (auto st = config::Save({server, user, cert}); !st) {
    if (move) (void)deletePassword(user);
    return {500, "could not save defaults: " + st.error().message()};
  }
  if (!password.empty()) {
    if (auto st = setPassword(user, password); !st)
      return {500, "the settings were saved but the password was not: " + st.error().message()};
  }
  if (changed) (void)deletePassword(prevUser);
  return {};
}

}  // namespace

void Server::handleConfig(const Request& req, Response& res) {
  if (req.method == "GET") {
    config::Config c = config::Load().config;
    configResp r{c.Server, c.Username, c.ServerCert};
    r.HasPassword = !c.Username.empty() && hasPassword(c.Username);
    r.Configured = !c.Server.empty() && !c.Username.empty() && r.HasPassword;
    fillFlags(r);
    writeJSON(res, 200, r.toJSON());
    return;
  }
  if (req.method != "POST") {
    writeErr(res, 405, "GET or POST required");
    return;
  }
  auto body = decodeConfigReq(limitedBody(req));
  if (!body) {
    writeErr(res, 400, "invalid request body");
    return;
  }
  configReq& in = *body;
  std::string server(unicode::trimSpace(in.Server));
  std::string user(unicode::trimSpace(in.Username));
  std::string cert(unicode::trimSpace(in.ServerCert));
  if (server.empty() || user.empty()) {
    writeErr(res, 400, "server and username are required");
    return;
  }
  vpn::Options opts{server, user, "", "", cert};
  if (auto st = opts.Validate(); !st) {
    writeErr(res, 400, st.error().message());
    return;
  }

  std::lock_guard lk(configMu);
  Outcome out = saveSettings(server, user, in.Password, cert);
  std::fill(in.Password.begin(), in.Password.end(), '\0');
  if (out.status != 0) {
    writeErr(res, out.status, out.message);
    return;
  }
  configResp r{server, user, cert};
  r.HasPassword = hasPassword(user);
  r.Configured = r.HasPassword;
  fillFlags(r);
  writeJSON(res, 200, r.toJSON());
}

}  // namespace vesk::server
