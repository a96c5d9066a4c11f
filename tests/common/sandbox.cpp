#include "common/sandbox.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

fs::path resolved(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? fs::path(p).lexically_normal() : r;
}

// Whether p is dir itself or lies below it, once both are resolved: a
// "../.." or a link cannot lead out.
bool within(const fs::path& dir, const std::string& p) {
  const fs::path r = resolved(p);
  return std::mismatch(dir.begin(), dir.end(), r.begin(), r.end()).first == dir.end();
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string sandboxProblem(const Getenv& env, const std::string& realHome) {
  const auto get = [&](const char* name) {
    const char* v = env(name);
    return std::string(v ? v : "");
  };
  const std::string box = get("VESK_TEST_SANDBOX");
  if (box.empty()) return "VESK_TEST_SANDBOX is not set";
  std::error_code ec;
  if (!fs::path(box).is_absolute() || !fs::is_directory(box, ec))
    return "VESK_TEST_SANDBOX " + quoted(box) + " is not an absolute path to a folder";
  const fs::path sandbox = resolved(box);
  if (sandbox == sandbox.root_path()) return "VESK_TEST_SANDBOX is the root folder";

  const std::string home = get("HOME");
  if (home.empty() || !fs::path(home).is_absolute() || !within(sandbox, home))
    return "HOME " + quoted(home) + " is not inside the sandbox " + quoted(box);
  if (!realHome.empty() && resolved(home) == resolved(realHome))
    return "HOME " + quoted(home) + " is the user's real home";
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    const std::string v = get(name);
    if (!v.empty() && !within(sandbox, v))
      return std::string(name) + " " + quoted(v) + " is outside the sandbox " + quoted(box);
  }
  const std::string bus = get("DBUS_SESSION_BUS_ADDRESS");
  if (bus.empty() || bus != get("VESK_TEST_BUS"))
    return "the session bus is not the sandbox's own (DBUS_SESSION_BUS_ADDRESS differs from VESK_TEST_BUS)";
  return "";
}

namespace {

// The suites whose tests change the host's accounts or links.
PrivateHost suiteNeeds(std::string_view suite) {
  if (suite == "Sudo") return PrivateHost::etc;
  if (suite == "TunnelInterface") return PrivateHost::net;
  return PrivateHost::none;
}

// Runs in the new namespaces: /etc becomes a copy on a memory file system
// mounted only there (its mount point, an empty folder, lies in the
// sandbox), and the network namespace gets its loopback and a /sys of its
// own (the links' counters there are the namespace's).
constexpr const char* kEnter = R"sh(set -e
d=$(mktemp -d "${VESK_TEST_SANDBOX:-/tmp}/private-etc.XXXXXX")
mount -t tmpfs -o mode=0755 vesk-private-etc "$d"
cp -a /etc "$d/etc"
mount --bind "$d/etc" /etc
if [ "$VESK_PRIVATE_HOST" = net ]; then ip link set lo up; mount -t sysfs vesk-private-sys /sys; fi
exec "$@")sh";

}  // namespace

PrivateHost privateHostFor(int argc, char** argv) {
  constexpr std::string_view kFilter = "--gtest_filter=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with(kFilter)) continue;
    a.remove_prefix(kFilter.size());
    // One test, or several of one suite: "Suite.Name", "Suite.*".
    if (a.find_first_of(":-") != std::string_view::npos) return PrivateHost::none;
    return suiteNeeds(a.substr(0, a.find('.')));
  }
  return PrivateHost::none;
}

bool inPrivateHost(PrivateHost need) {
  const char* v = std::getenv("VESK_PRIVATE_HOST");
  std::string_view have = v ? v : "";
  return need == PrivateHost::none || have == "net" || (need == PrivateHost::etc && have == "etc");
}

void enterPrivateHost(PrivateHost need, char** argv) {
  ::setenv("VESK_PRIVATE_HOST", need == PrivateHost::net ? "net" : "etc", 1);
  std::vector<const char*> args = {"unshare", "--mount", "--propagation", "private"};
  if (need == PrivateHost::net) args.push_back("--net");
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return;
  for (const char* a : {"--", "/bin/sh", "-c", kEnter, "sh", self.c_str()}) args.push_back(a);
  for (char** a = argv + 1; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  ::execv("/usr/bin/unshare", const_cast<char* const*>(args.data()));
}

}  // namespace vesk::testing
