#include "server/settings.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/paths.h"
#include "base/secret.h"
#include "config/config.h"
#include "server/hooks.h"

namespace vesk::server {

namespace {

constexpr fs::TempName kPendingTemp{".keyring-pending-", ".json"};
constexpr std::size_t kMaxPendingFile = 64 * 1024;

Outcome refused(ApiError reason, std::string message) { return {statusOf(reason), reason, std::move(message)}; }

std::string pendingPath() { return paths::join({paths::dir(config::path()), "keyring-pending.json"}); }

// The user names a save that changes the user name is working on: while
// the list is on disk, a password under one of them that the settings file
// does not name is a leftover of a save that never finished.
class Pending {
 public:
  // Best effort: a list that cannot be written costs only the tidying
  // after a kill, and the save goes on as it always did.
  explicit Pending(const std::vector<std::string>& users) {
    json::Writer w;
    w.beginObject().key("users").beginArray();
    for (const auto& u : users) w.string(u);
    w.endArray().endObject();
    written_ = fs::writeFileAtomic(pendingPath(), w.str(), 0600, kPendingTemp).has_value();
  }
  // The list goes once the save is over, unless a password it names could
  // not be removed: the next start or save tries again.
  ~Pending() {
    if (written_ && !keep_) ::unlink(pendingPath().c_str());
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  void keep() { keep_ = true; }

 private:
  bool written_ = false;
  bool keep_ = false;
};

// The names in the list; nullopt when there is none or it is unreadable.
std::optional<std::vector<std::string>> readPending() {
  auto bytes = fs::readFile(pendingPath(), kMaxPendingFile);
  if (!bytes) return std::nullopt;
  auto v = json::decodeFirst(*bytes);
  if (!v || !v->is_object() || !v->contains("users") || !(*v)["users"].is_array()) return std::nullopt;
  std::vector<std::string> users;
  for (const auto& u : (*v)["users"])
    if (u.is_string()) users.push_back(u.get<std::string>());
  return users;
}

}  // namespace

void tidyAfterInterruptedSave() {
  config::RemoveTemporaries();
  fs::removeTemporaries(paths::dir(config::path()), kPendingTemp);

  auto users = readPending();
  if (!users) {
    // No list, or one that cannot be read: nothing to act on.
    ::unlink(pendingPath().c_str());
    return;
  }
  config::Loaded now = config::Load();
  if (!now.status || now.config.Username.empty()) return;
  // The file decides which password stays, so it must outlive a crash of
  // the machine before any other one goes.
  if (!fs::syncToDisk(config::path())) return;
  bool all = true;
  for (const auto& u : *users) {
    if (u == now.config.Username) continue;
    if (!deletePassword(u)) all = false;
  }
  if (all) ::unlink(pendingPath().c_str());
}

Outcome saveSettings(const std::string& server, const std::string& user, std::string_view password,
                     const std::string& cert) {
  tidyAfterInterruptedSave();
  std::string prevUser = config::Load().config.Username;
  bool changed = !prevUser.empty() && prevUser != user;
  if (!changed) {
    if (auto st = config::Save({server, user, cert}); !st)
      return refused(ApiError::settingsNotSaved, "could not save defaults: " + st.error().message());
    if (!password.empty()) {
      if (auto st = setPassword(user, password); !st)
        return refused(ApiError::passwordNotSaved,
                       "the settings were saved but the password was not: " + st.error().message());
    }
    return {};
  }

  // A new user name: the new name's password is stored first, then the
  // file names it, then the old name's password goes. Whichever step
  // fails, the file and the store agree (the old name with its password,
  // or the new one with its own), and a password the file no longer names
  // stays on the pending list until it is gone.
  Pending pending(std::vector<std::string>{prevUser, user});
  if (password.empty()) {
    auto old = getPassword(prevUser);
    if (!old)
      return refused(ApiError::passwordNotMovable,
                     "nothing was saved: the stored password could not be moved to the new username — enter the "
                     "password and save again");
    if (auto st = setPassword(user, *old); !st)
      return refused(ApiError::passwordMoveFailed,
                     "nothing was saved: the password could not be stored under the new username: " +
                         st.error().message());
  } else if (auto st = setPassword(user, password); !st) {
    return refused(ApiError::passwordMoveFailed,
                   "nothing was saved: the password could not be stored under the new username: " +
                       st.error().message());
  }
  if (auto st = config::Save({server, user, cert}); !st) {
    if (!deletePassword(user)) pending.keep();
    return refused(ApiError::settingsNotSaved, "could not save defaults: " + st.error().message());
  }
  if (!deletePassword(prevUser)) pending.keep();
  return {};
}

}  // namespace vesk::server
