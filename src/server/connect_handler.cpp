// Opening and closing the tunnel through the API. The handlers only decode,
// call the session manager and encode; the settings and the password are
// read afresh on every request.
#include <future>
#include <system_error>

#include "base/secret.h"
#include "base/unicode.h"
#include "config/config.h"
#include "secret/store.h"
#include "server/bodies.h"
#include "server/hooks.h"
#include "server/server.h"
#include "vpn/detect.h"

namespace vesk::server {

namespace {

// A locked keyring may well hold the password: "no stored password" would
// send the user to type it in again, and saving it fails while locked too.
#if defined(__APPLE__)
constexpr const char* kKeyringLocked = "the Keychain is locked — unlock it in Keychain Access, then connect again";
#else
constexpr const char* kKeyringLocked =
    "the keyring is locked — unlock it (log out and back in, or unlock the “Login” keyring in Passwords and "
    "Keys), then connect again";
#endif

}  // namespace

void Server::handleConnect(const Request& req, Response& res) {
  if (req.method != "POST") return writeErr(res, ApiError::methodNotAllowed, "POST required");
  auto body = decodeConnectReq(limitedBody(req));
  // The body carried the one-time code: it goes as soon as it is decoded.
  // The request is the server's own object, handed over read-only.
  wipe(const_cast<std::string&>(req.body));
  if (!body) return writeErr(res, ApiError::invalidBody, "invalid request body");

  config::Loaded cfg = config::Load();
  if (!cfg.status)
    return writeErr(res, ApiError::settingsUnreadable, "could not read configuration: " + cfg.status.error().message());
  if (cfg.config.Server.empty() || cfg.config.Username.empty())
    return writeErr(res, ApiError::notConfigured, "not configured — set the server and credentials first");

  // Three things take milliseconds here and run side by side: the search
  // for openconnect (a probe of its own), the keyring read and, where
  // starting it asks the user nothing, the supervisor with its own search.
  // The supervisor gets the credentials only once every check has passed.
  // An early answer below waits for the search and the read, so no task
  // outlives the request.
  std::future<Result<std::string>> found;
  try {
    found = std::async(std::launch::async, [] { return vpn::findOpenconnect(); });
  } catch (const std::system_error&) {
    // Connect searches by itself, as it would anyway.
  }
  std::future<Result<SecretBytes>> stored;
  try {
    stored = std::async(std::launch::async, [user = cfg.config.Username] { return getPassword(user); });
  } catch (const std::system_error&) {
    // No thread to spare: the keyring is read below, in turn.
  }
  vpn::Options opts;
  opts.Server = cfg.config.Server;
  opts.Username = cfg.config.Username;
  opts.ServerCert = cfg.config.ServerCert;
  auto early = mgr->StartEarly(opts);
  auto password = stored.valid() ? stored.get() : getPassword(cfg.config.Username);
  if (!password) {
    if (password.error().is(secret::ErrLocked)) return writeErr(res, ApiError::keyringLocked, kKeyringLocked);
    return writeErr(res, ApiError::noPassword, "no stored password — open settings and save your credentials");
  }

  opts.Password = std::move(*password);
  opts.OTP = unicode::trimSpace(body->OTP);
  Status st = mgr->Connect(opts, std::move(found), std::move(early));
  if (!st) return writeErr(res, reasonOf(st.error(), ApiError::startFailed), st.error().message());
  writeJSON(res, 202, mgr->Snapshot().toJSON());
}

void Server::handleDisconnect(const Request& req, Response& res) {
  if (req.method != "POST") return writeErr(res, ApiError::methodNotAllowed, "POST required");
  if (Status st = mgr->Disconnect(); !st)
    return writeErr(res, reasonOf(st.error(), ApiError::disconnectFailed), st.error().message());
  writeJSON(res, 200, mgr->Snapshot().toJSON());
}

}  // namespace vesk::server
