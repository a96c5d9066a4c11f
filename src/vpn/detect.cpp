/*
 * Builds an ordered list of paths where openconnect may be and picks the first that is a regular
 * file and exits successfully within the deadline. findOpenconnect passes candidates() to
 * detect::findIn, which comes back to fileExists and runs for each path. BundledFiles then works
 * from a path alone, turning the files kept beside a bundled copy into command-line options.
 */
#include "vpn/detect.h"

#include <signal.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "base/paths.h"
#include "base/process.h"
#include "vpn/errors.h"

namespace vesk::vpn {

namespace detect {

namespace {

#if defined(__APPLE__)
constexpr const char* kSystemPlaces[] = {"/opt/homebrew/bin/openconnect", "/usr/local/bin/openconnect"};
#else
constexpr const char* kSystemPlaces[] = {"/usr/sbin/openconnect", "/usr/bin/openconnect",
                                         "/usr/local/bin/openconnect"};
#endif

// Every symbolic link resolved; the path as given when that fails.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

}  // namespace

std::vector<std::string> candidatesFor(const std::optional<std::string>& exe) {
  std::vector<std::string> out;
  if (exe && !exe->empty()) {
    // An executable inside Contents/MacOS of a bundle (or the same layout
    // anywhere) keeps its own openconnect in Contents/Resources.
    std::string dir = paths::dir(resolved(*exe));
    // Links are resolved first because ".." must start from the real folder:
    // /A.app/Contents/MacOS/x leads to /A.app/Contents/Resources/openconnect/bin/openconnect,
    // while a link to x in /usr/local/bin would lead elsewhere.
    out.push_back(paths::join({dir, "..", "Resources", "openconnect", "bin", "openconnect"}));
  }
  for (const char* p : kSystemPlaces) out.emplace_back(p);
  return out;
}

Result<std::string> findIn(const std::vector<std::string>& list) {
  for (const std::string& c : list) {
    // The cheap file check comes first, so no process is started for a missing path or a folder.
    if (!fileExists(c)) continue;
    if (!runs(c)) continue;
    return paths::clean(c);
  }
  return fail(ErrNoOpenconnect);
}

bool runsWithin(const std::string& path, std::chrono::milliseconds deadline) {
  process::Launch launch;
  // A bare name would be looked up in PATH; the probe must run the very
  // file that was examined.
  launch.program = path.find('/') == std::string::npos ? "./" + path : path;
  launch.args = {"--version"};
  launch.input = process::Launch::Input::Null;
  launch.output = process::Launch::Output::Null;
  auto child = process::Child::start(std::move(launch));
  if (!child) return false;
  auto st = (*child)->waitFor(deadline);
  // SIGKILL cannot be caught, so the wait after it, which has no deadline, can end; it also reaps
  // the child.
  if (!st) {
    (void)(*child)->signal(SIGKILL);
    (void)(*child)->wait();
    return false;
  }
  return st->success();
}

}  // namespace detect

std::vector<std::string> candidates() {
  auto exe = paths::executable();
  return detect::candidatesFor(exe ? std::optional<std::string>(*exe) : std::nullopt);
}

Result<std::string> findOpenconnect() { return detect::findIn(candidates()); }

bool runs(const std::string& path) { return detect::runsWithin(path, detect::kProbeDeadline); }

std::vector<std::string> BundledFiles(const std::string& path) {
  std::vector<std::string> out;
  // Two levels up from /r/Resources/openconnect/bin/openconnect is /r/Resources/openconnect, which
  // passes the test below; /usr/sbin/openconnect gives /usr and gets no options.
  std::string d = paths::dir(paths::dir(path));
  if (paths::base(d) != "openconnect" || paths::base(paths::dir(d)) != "Resources") return out;
  std::string script = paths::join({d, "etc", "vpnc-script"});
  std::string cafile = paths::join({d, "etc", "cacert.pem"});
  if (fileExists(script)) out.push_back("--script=" + script);
  if (fileExists(cafile)) out.push_back("--cafile=" + cafile);
  return out;
}

bool fileExists(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts and a dangling one does not.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vesk::vpn
