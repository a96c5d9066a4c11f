// How an ordinary user's client gets administrator rights for its
// supervisor: through polkit's pkexec where the package's action lets it
// run this very executable, else through sudo with the askpass dialog.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::vpn {

// The action the package installs; pkexec picks it by the executable's
// path and the argument "__oc-run".
inline constexpr std::string_view kPolkitAction = "org.vesk.stormglider.connect";

// Where the client looks for polkit's pieces. An empty pkexec means the
// platform has none (macOS).
struct polkitPlaces {
  std::string pkexec;
  std::string action;
};

// /usr/bin/pkexec and the installed action file on Linux; nothing on macOS.
polkitPlaces systemPolkit();

// The executable the action file lets pkexec run (its exec.path
// annotation).
Result<std::string> actionExecPath(const std::string& actionFile);

// Whether the supervisor of the executable at self goes through pkexec:
// pkexec is there and runnable, and the action names self. A client run
// from anywhere else (the build tree, a copy) would get the generic
// pkexec prompt for an unknown program, so it keeps to sudo.
bool pkexecFits(const std::string& self, const polkitPlaces& places);

// Whether polkit grants this process the action as things stand, with no
// one asked: the answer of polkitd itself, within half a second; false
// when it would ask (an administrator's password) or cannot say.
bool polkitGrantsAtOnce();

// pkexec's own exit statuses, seen when it did not run the supervisor.
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecRefused = 127;

// The session's error for pkexec's exit status and its code (see
// reason.h), both empty when the status is not one of pkexec's own;
// output is what pkexec printed (it tells a missing authentication agent
// from a refusal).
struct pkexecRefusal {
  std::string text;
  std::string_view code;
};
pkexecRefusal pkexecFailure(int status, std::string_view output);

}  // namespace vesk::vpn
