/*
 * Reads which executable a polkit action file names, decides from that whether pkexec suits a
 * given executable, and turns pkexec's exit status into an error text and code. pkexecFits calls
 * actionExecPath and takes its failure as a no. pkexecFailure needs neither: it works only from
 * the status and output of a finished run.
 */
#include "vpn/elevation.h"

#include <unistd.h>

#include "base/fs.h"
#include "base/unicode.h"
#include "vpn/reason.h"

namespace vesk::vpn {

namespace {

// An action file is a few kilobytes; anything far larger is not ours.
constexpr std::size_t kMaxActionFile = 64 * 1024;

// The quotes belong to the key, so a longer name that merely contains it does not match.
constexpr std::string_view kExecPathKey = "\"org.freedesktop.policykit.exec.path\"";

}  // namespace

Result<std::string> actionExecPath(const std::string& actionFile) {
  auto text = fs::readFile(actionFile, kMaxActionFile);
  if (!text) return fail(text.error());
  std::string_view s = *text;
  // <annotate key="org.freedesktop.policykit.exec.path">PATH</annotate>
  std::size_t key = s.find(kExecPathKey);
  if (key == std::string_view::npos) return fail(actionFile + ": no exec.path annotation");
  std::size_t open = s.find('>', key);
  if (open == std::string_view::npos) return fail(actionFile + ": malformed exec.path annotation");
  std::size_t close = s.find('<', open);
  if (close == std::string_view::npos) return fail(actionFile + ": malformed exec.path annotation");
  // With '>' at 10 and '<' at 17, the path is the 6 characters from 11 to 16.
  std::string_view path = unicode::trimSpace(s.substr(open + 1, close - open - 1));
  if (path.empty() || path.front() != '/') return fail(actionFile + ": exec.path is not an absolute path");
  return std::string(path);
}

bool pkexecFits(const std::string& self, const polkitPlaces& places) {
  if (places.pkexec.empty() || self.empty()) return false;
  if (::access(places.pkexec.c_str(), X_OK) != 0) return false;
  auto named = actionExecPath(places.action);
  // The comparison is byte for byte: another spelling of the same file, such as a link to it, does
  // not fit.
  return named && *named == self;
}

pkexecRefusal pkexecFailure(int status, std::string_view output) {
  if (status == kPkexecDismissed)
    return {"authentication dismissed — the VPN tunnel needs administrator rights", kPolkitDismissed};
  // A status other than these two yields an empty text and code; only the refusal status needs the
  // output examined.
  if (status != kPkexecRefused) return {};
  if (output.find("No authentication agent") != std::string_view::npos)
    return {"no authentication agent — polkit cannot ask for an administrator password", kPolkitNoAgent};
  return {"not authorised to open the VPN tunnel", kPolkitRefused};
}

}  // namespace vesk::vpn
