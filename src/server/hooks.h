// The password store as the handlers reach it. Bound to the platform store
// at start; tests rebind them to fakes to provoke the store's failures.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "secret/store.h"

namespace vesk::server {

inline std::function<Result<std::string>(const std::string& user)> getPassword = [](const std::string& user) {
  return secret::Get(user);
};
inline std::function<bool(const std::string& user)> hasPassword = [](const std::string& user) {
  return secret::Has(user);
};
inline std::function<Status(const std::string& user, const std::string& password)> setPassword =
    [](const std::string& user, const std::string& password) { return secret::Set(user, password); };
inline std::function<Status(const std::string& user)> deletePassword = [](const std::string& user) {
  return secret::Delete(user);
};

}  // namespace vesk::server
