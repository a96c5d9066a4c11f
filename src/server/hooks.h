// The password store as the API reaches it. Bound to the system store at
// start; tests rebind them to provoke the store's failures.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace vesk::server {

extern std::function<Result<SecretBytes>(const std::string& user)> getPassword;
extern std::function<bool(const std::string& user)> hasPassword;
extern std::function<Status(const std::string& user, std::string_view password)> setPassword;
extern std::function<Status(const std::string& user)> deletePassword;
// Whether the store holds the user's password behind a lock (the page then
// asks to unlock it instead of asking for the password again).
extern std::function<bool(const std::string& user)> passwordLocked;
// Whether the store can be reached at all (the page's "keyring" banner).
extern std::function<bool()> keyringAvailable;

}  // namespace vesk::server
