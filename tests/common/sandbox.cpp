#include "common/sandbox.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace vesk::testing {

// The check itself is `tests/keyring-session --check`, which the browser
// suite asks too: it is handed exactly the variables it reads.
std::string sandboxProblem(const Getenv& env, const std::string& realHome) {
  process::Launch launch;
  launch.program = "/bin/sh";
  launch.args = {VESK_KEYRING_SESSION, "--check", realHome};
  launch.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  for (const char* name : {"VESK_TEST_SANDBOX", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                           "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "VESK_TEST_BUS"}) {
    if (const char* v = env(name)) launch.env->push_back(std::string(name) + "=" + v);
  }
  launch.output = process::Launch::Output::Sink;
  auto out = process::run(std::move(launch), std::chrono::seconds(30));
  if (!out) return "the sandbox check " VESK_KEYRING_SESSION " --check could not run: " + out.error().message();
  std::string text = out->output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (out->state.success()) return "";
  return text.empty() ? "the sandbox check " VESK_KEYRING_SESSION " --check failed: " + out->state.text() : text;
}

namespace {

namespace fs = std::filesystem;

// The suites whose tests change the host's accounts or links.
PrivateHost suiteNeeds(std::string_view suite) {
  if (suite == "Sudo") return PrivateHost::etc;
  if (suite == "TunnelInterface" || suite == "StatusItem") return PrivateHost::net;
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
