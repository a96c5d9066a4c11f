// GET/POST /api/config: the saved settings, and saving them together with
// the password, which goes only to the password store.
#include <unistd.h>

#include "base/json.h"
#include "base/secret.h"
#include "base/unicode.h"
#include "config/config.h"
#include "server/bodies.h"
#include "server/hooks.h"
#include "server/server.h"
#include "server/settings.h"
#include "vpn/detect.h"
#include "vpn/params.h"

namespace vesk::server {

namespace {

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

void fillFlags(configResp& r) {
  // Asked only when no password could be read, so a readable one costs no
  // second trip to the keyring.
  r.KeyringLocked = !r.HasPassword && !r.Username.empty() && passwordLocked(r.Username);
  r.Root = geteuid() == 0;
  r.Openconnect = vpn::findOpenconnect().has_value();
  r.Keyring = keyringAvailable();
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
    writeErr(res, ApiError::methodNotAllowed, "GET or POST required");
    return;
  }
  auto body = decodeConfigReq(limitedBody(req));
  // The body may carry the password: it goes as soon as it is decoded. The
  // request is the server's own object, handed over read-only.
  wipe(const_cast<std::string&>(req.body));
  if (!body) {
    writeErr(res, ApiError::invalidBody, "invalid request body");
    return;
  }
  configReq& in = *body;
  std::string server(unicode::trimSpace(in.Server));
  std::string user(unicode::trimSpace(in.Username));
  std::string cert(unicode::trimSpace(in.ServerCert));
  if (server.empty() || user.empty()) {
    writeErr(res, ApiError::settingsRequired, "server and username are required");
    return;
  }
  vpn::Options opts{server, user, "", "", cert};
  if (auto st = opts.Validate(); !st) {
    writeErr(res, reasonOf(st.error(), ApiError::invalidBody), st.error().message());
    return;
  }

  std::lock_guard lk(configMu);
  Outcome out = saveSettings(server, user, in.Password, cert);
  in.Password.clear();
  if (out.status != 0) {
    writeErr(res, out.reason, out.message);
    return;
  }
  configResp r{server, user, cert};
  r.HasPassword = hasPassword(user);
  r.Configured = r.HasPassword;
  fillFlags(r);
  writeJSON(res, 200, r.toJSON());
}

}  // namespace vesk::server
