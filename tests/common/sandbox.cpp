#include "common/sandbox.h"

#include <algorithm>
#include <filesystem>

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

}  // namespace vesk::testing
