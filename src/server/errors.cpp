/*
 * Maps between an ApiError, the answer a client receives and the errors of the layers below, all
 * through one constant table. codeOf, statusOf and writeErr find a row by its reason; reasonOf
 * goes the other way and finds it by cause. Handlers chain the two: what reasonOf returns for a
 * failed call is passed on to writeErr.
 */
#include "server/errors.h"

#include <utility>

#include "base/json.h"
#include "secret/store.h"
#include "server/server.h"
#include "vpn/errors.h"

namespace vesk::server {

namespace {

struct Row {
  ApiError reason;
  std::string_view code;
  int status;
  // The lower layer's error value this reason answers, if any.
  const Error* cause = nullptr;
};

// The one table of reasons: a new reason is an ApiError and a row here (and
// a line in the README). Codes are lowercase words and digits joined by "_".
const Row kRows[] = {
    {ApiError::unauthorized, "unauthorized", 401},
    {ApiError::methodNotAllowed, "method_not_allowed", 405},
    {ApiError::invalidBody, "invalid_body", 400},
    {ApiError::internal, "internal", 500},

    {ApiError::settingsRequired, "settings_required", 400},
    {ApiError::serverRequired, "server_required", 400, &vpn::ErrServerRequired},
    {ApiError::serverInvalid, "server_invalid", 400, &vpn::ErrBadHost},
    {ApiError::serverIPv6Invalid, "server_ipv6_invalid", 400, &vpn::ErrBadIPv6},
    {ApiError::serverNeedsBrackets, "server_needs_brackets", 400, &vpn::ErrNeedBrackets},
    {ApiError::portInvalid, "port_invalid", 400, &vpn::ErrBadPort},
    {ApiError::usernameRequired, "username_required", 400, &vpn::ErrUserRequired},
    {ApiError::usernameInvalid, "username_invalid", 400, &vpn::ErrBadUser},
    {ApiError::pinInvalid, "pin_invalid", 400, &vpn::ErrBadPin},
    {ApiError::settingsUnreadable, "settings_unreadable", 500},
    {ApiError::notConfigured, "not_configured", 400},

    {ApiError::noPassword, "no_password", 400, &secret::ErrNotStored},
    {ApiError::keyringLocked, "keyring_locked", 400, &secret::ErrLocked},
    {ApiError::passwordNotMovable, "password_not_movable", 400},
    {ApiError::passwordMoveFailed, "password_move_failed", 500},
    {ApiError::settingsNotSaved, "settings_not_saved", 500},
    {ApiError::passwordNotSaved, "password_not_saved", 500},

    {ApiError::passwordRequired, "password_required", 400, &vpn::ErrPasswordRequired},
    {ApiError::credentialsLineBreak, "credentials_line_break", 400, &vpn::ErrLineBreak},
    {ApiError::openconnectMissing, "openconnect_missing", 400, &vpn::ErrNoOpenconnect},
    {ApiError::shuttingDown, "shutting_down", 400, &vpn::ErrShuttingDown},
    {ApiError::alreadyConnected, "already_connected", 400, &vpn::ErrAlreadyConnected},
    {ApiError::startFailed, "start_failed", 400},
    {ApiError::notConnected, "not_connected", 409, &vpn::ErrNotConnected},
    {ApiError::disconnectFailed, "disconnect_failed", 409},
};
// The count is derived from disconnectFailed, so a new reason goes before it in the enum; one
// placed after it would not be counted here.
static_assert(std::size(kRows) == kApiErrorCount, "every ApiError has its row");

const Row& rowOf(ApiError reason) {
  for (const Row& r : kRows)
    if (r.reason == reason) return r;
  // Picked by position, not by search: internal has the value 3, so its row must stay fourth in
  // the table.
  return kRows[static_cast<int>(ApiError::internal)];
}

}  // namespace

std::string_view codeOf(ApiError reason) { return rowOf(reason).code; }

int statusOf(ApiError reason) { return rowOf(reason).status; }

// Rows without a cause are skipped and the first match in table order wins. When a disconnect
// fails with ErrNotConnected the result is notConnected; an error that matches no row gives the
// caller's fallback, there disconnectFailed.
ApiError reasonOf(const Error& err, ApiError otherwise) {
  for (const Row& r : kRows)
    if (r.cause && err.is(*r.cause)) return r.reason;
  return otherwise;
}

// Code and status come from the same row, so a caller chooses only the reason and the text:
// alreadyConnected is sent as status 400 with the code "already_connected".
void writeErr(Response& res, ApiError reason, std::string_view message) {
  const Row& r = rowOf(reason);
  json::Writer w;
  w.beginObject().key("error").string(message).key("code").string(r.code).endObject();
  writeJSON(res, r.status, w.take());
}

}  // namespace vesk::server
