// Saving the settings file together with the password store, and finishing
// what a save cut short by a crash or a kill left behind.
#pragma once

#include <string>
#include <string_view>

#include "server/errors.h"

namespace vesk::server {

struct Outcome {
  int status = 0;  // 0: saved; otherwise the HTTP status to answer with
  ApiError reason{};
  std::string message;
};

// Saves the settings and moves or stores the password (through the store
// hooks). Callers serialise saves (the server's configMu). Starts with
// tidyAfterInterruptedSave().
Outcome saveSettings(const std::string& server, const std::string& user, std::string_view password,
                     const std::string& cert);

// Removes the temporary files of a killed save and, once the settings file
// names a user and is on disk, the stored passwords of the other user
// names a killed save was moving between ("keyring-pending.json" beside
// the settings lists them while a save that changes the user name runs).
// Does nothing about the passwords while the settings file is missing,
// unreadable or names no user. Called at start and by every save.
void tidyAfterInterruptedSave();

}  // namespace vesk::server
