#include "common/sandbox.h"

#include <chrono>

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

}  // namespace vesk::testing
