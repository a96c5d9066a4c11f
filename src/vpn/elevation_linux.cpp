#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "vpn/elevation.h"
#include "vpn/sd_bus_linux.h"

namespace vesk::vpn {

polkitPlaces systemPolkit() {
  return {"/usr/bin/pkexec", "/usr/share/polkit-1/actions/org.vesk.stormglider.policy"};
}

namespace {

// This process's start time as polkit reads it (field 22 of its stat): with
// the process id it names this process and no later one with the same id.
std::uint64_t startTime() {
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  // The name may hold anything, so the fields are counted from its closing
  // parenthesis; field 3 follows it.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  const char* p = stat.c_str() + close + 1;
  for (int field = 3; field < 22 && *p; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

}  // namespace

bool polkitGrantsAtOnce() {
  const sdBus* sd = sdBus::get();
  const std::uint64_t started = startTime();
  if (!sd || started == 0) return false;
  sd_bus* bus = nullptr;
  if (sd->open_system(&bus) < 0) return false;
  sd_bus_message* ask = nullptr;
  sd_bus_message* answer = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // Flags 0: polkit may not ask anybody anything, it only says whether the
  // action is granted as things stand. An answer later than this is no use
  // to a connect that would rather go on without it.
  constexpr std::uint64_t kWaitUsec = 500'000;
  const std::string action(kPolkitAction);
  int authorized = 0, challenge = 0;
  bool granted = sd->message_new_method_call(bus, &ask, "org.freedesktop.PolicyKit1",
                                             "/org/freedesktop/PolicyKit1/Authority",
                                             "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization") >= 0 &&
                 sd->message_append(ask, "(sa{sv})sa{ss}us", "unix-process", 2, "pid", "u",
                                    static_cast<std::uint32_t>(::getpid()), "start-time", "t", started,
                                    action.c_str(), 0, std::uint32_t{0}, "") >= 0 &&
                 sd->call(bus, ask, kWaitUsec, &err, &answer) >= 0 &&
                 sd->message_enter_container(answer, 'r', "bba{ss}") > 0 &&
                 sd->message_read(answer, "bb", &authorized, &challenge) >= 0 && authorized;
  if (answer) sd->message_unref(answer);
  if (ask) sd->message_unref(ask);
  sd->error_free(&err);
  sd->flush_close_unref(bus);
  return granted;
}

}  // namespace vesk::vpn
