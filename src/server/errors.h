// The API's error answers: {"error": text, "code": code}. The text is for
// people and may be worded anew; the code is for programs — the page picks
// its hints by it — and never changes once given out. Every reason an error
// answer can give is one ApiError with one row in errors.cpp (its code, its
// HTTP status and, for a reason a lower layer fails with, that layer's
// error value). README lists the codes.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vesk::server {

struct Response;

enum class ApiError {
  // Any route.
  unauthorized,
  methodNotAllowed,
  invalidBody,
  internal,
  // The settings as sent (POST /api/config) or as saved (POST /api/connect).
  settingsRequired,
  serverRequired,
  serverInvalid,
  serverIPv6Invalid,
  serverNeedsBrackets,
  portInvalid,
  usernameRequired,
  usernameInvalid,
  pinInvalid,
  settingsUnreadable,
  notConfigured,
  // The password store.
  noPassword,
  keyringLocked,
  passwordNotMovable,
  passwordMoveFailed,
  settingsNotSaved,
  passwordNotSaved,
  // The session.
  passwordRequired,
  credentialsLineBreak,
  openconnectMissing,
  shuttingDown,
  alreadyConnected,
  startFailed,
  notConnected,
  disconnectFailed,
};
inline constexpr int kApiErrorCount = static_cast<int>(ApiError::disconnectFailed) + 1;

// The code as the answer spells it ("already_connected") and the HTTP
// status the answer carries.
std::string_view codeOf(ApiError reason);
int statusOf(ApiError reason);

// The reason whose lower-layer error value err is (or wraps); otherwise
// when it is none of them.
ApiError reasonOf(const Error& err, ApiError otherwise);

// The error answer for this reason with this text.
void writeErr(Response& res, ApiError reason, std::string_view message);

}  // namespace vesk::server
