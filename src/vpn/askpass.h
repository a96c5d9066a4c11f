// The administrator-password dialog that sudo runs (SUDO_ASKPASS) on every
// connection. The client keeps the script in the user's data folder and
// rewrites it whenever its bytes differ from the ones built in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::vpn {

// The macOS dialog (osascript), 391 bytes.
extern const std::string_view kAskpassOsascript;
// The Linux dialog: zenity, else kdialog, else ssh-askpass.
extern const std::string_view kAskpassSh;
// The one this platform writes.
std::string_view askpassScript();

// Writes the script when needed, sets its mode to 0700 and returns its
// path: <data folder>/vesk-stormglider/askpass.sh.
Result<std::string> askpassPath();

}  // namespace vesk::vpn
