// Test support for the Secret Service backend (Linux only). These helpers
// talk to the keyring over raw D-Bus on a private connection, apart from the
// code under test.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "secret/store.h"

namespace vesk::secret::testing {

struct Item {
  std::string path;
  std::string label;
  bool locked = false;
  std::string secret;  // the exact bytes; empty when locked
};

// Every item with these "service" and "account" attributes, locked or not.
Result<std::vector<Item>> FindItems(std::string_view service, std::string_view account);

// Creates an item in the default collection that holds exactly `secret`
// (NUL bytes included), replacing one with the same attributes.
Status StoreBytes(std::string_view service, std::string_view account, std::string_view secret,
                  std::string_view label);

class Conn;

// A collection of its own (made without a prompt through gnome-keyring's
// internal interface) holding one item for service and account, locked.
// The default collection stays unlocked, so tests running beside it are not
// disturbed. Released: unlocked and deleted.
class LockedCollection {
 public:
  static Result<std::unique_ptr<LockedCollection>> Create(std::string_view service,
                                                          std::string_view account,
                                                          std::string_view secret);
  ~LockedCollection();
  const std::string& path() const { return path_; }

 private:
  LockedCollection() = default;
  std::unique_ptr<Conn> conn_;
  std::string path_;
};

// A name on the session bus that answers no call to /org/freedesktop/secrets
// (only the bus's own Peer.Ping): a wedged keyring daemon. Point
// SECRET_SERVICE_BUS_NAME at name() to send the store there.
class WedgedService {
 public:
  static Result<std::unique_ptr<WedgedService>> Start();
  ~WedgedService();
  const std::string& name() const { return name_; }

 private:
  WedgedService() = default;
  std::unique_ptr<Conn> conn_;
  void* context_ = nullptr;  // GMainContext that is never iterated
  unsigned registration_ = 0;
  std::string name_;
};

}  // namespace vesk::secret::testing
