/*
 * Gives the password hooks their default binding, the secret store. They are plain globals without
 * a lock, and handleConnect calls getPassword from a separate thread, so rebind them only while no
 * request is running.
 */
#include "server/hooks.h"

#include "secret/store.h"

namespace vesk::server {

std::function<Result<SecretBytes>(const std::string&)> getPassword = [](const std::string& user) {
  return secret::Get(user);
};
std::function<bool(const std::string&)> hasPassword = [](const std::string& user) { return secret::Has(user); };
std::function<bool(const std::string&)> passwordLocked = [](const std::string& user) {
  return secret::Locked(user);
};
std::function<Status(const std::string&, std::string_view)> setPassword =
    [](const std::string& user, std::string_view password) { return secret::Set(user, password); };
std::function<Status(const std::string&)> deletePassword = [](const std::string& user) {
  return secret::Delete(user);
};
std::function<bool()> keyringAvailable = [] {
#if defined(__APPLE__)
  // Answered without a probe; a locked Keychain shows up through passwordLocked instead.
  return true;
#else
  return secret::Available();
#endif
};

}  // namespace vesk::server
