#include <cstdint>
#include <string>

#include "vpn/elevation.h"
#include "vpn/sd_bus_linux.h"

namespace vesk::vpn {

polkitPlaces systemPolkit() {
  return {"/usr/bin/pkexec", "/usr/share/polkit-1/actions/org.vesk.stormglider.policy"};
}

bool polkitGrantsAtOnce() {
  const sdBus* sd = sdBus::get();
  if (!sd) return false;
  sd_bus* bus = nullptr;
  if (sd->open_system(&bus) < 0) return false;
  // The subject is this process, named by its own connection: polkitd
  // learns the process, its user and its session from the bus, as it does
  // for pkexec's parent.
  const char* self = nullptr;
  sd_bus_message* ask = nullptr;
  sd_bus_message* answer = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // Flags 0: polkit may not ask anybody anything, it only says whether the
  // action is granted as things stand. An answer later than this is no use
  // to a connect that would rather go on without it.
  constexpr std::uint64_t kWaitUsec = 500'000;
  const std::string action(kPolkitAction);
  int authorized = 0, challenge = 0;
  bool granted = sd->get_unique_name(bus, &self) >= 0 &&
                 sd->message_new_method_call(bus, &ask, "org.freedesktop.PolicyKit1",
                                             "/org/freedesktop/PolicyKit1/Authority",
                                             "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization") >= 0 &&
                 sd->message_append(ask, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", self,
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
