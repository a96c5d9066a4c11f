/*
 * Fills a table of sd-bus function pointers by name with dlopen and dlsym, so callers test one
 * pointer and then call through the members.
 */
#include "vpn/sd_bus_linux.h"

#include <dlfcn.h>

#include <type_traits>

namespace vesk::vpn {

const sdBus* sdBus::get() {
  // The initialiser runs once even when threads race here, and a null result is remembered too, so
  // a failed load is not retried.
  static const sdBus* api = []() -> const sdBus* {
    void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static sdBus b;
    bool ok = true;
    auto sym = [&](auto& fn, const char* name) {
      // decltype(fn) is a reference, which dlsym's void* cannot be cast to as a pointer value;
      // stripping it leaves the member's own pointer type.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      ok = ok && fn;
    };
    sym(b.open_system, "sd_bus_open_system");
    sym(b.match_signal_async, "sd_bus_match_signal_async");
    sym(b.get_fd, "sd_bus_get_fd");
    sym(b.get_events, "sd_bus_get_events");
    sym(b.get_timeout, "sd_bus_get_timeout");
    sym(b.process, "sd_bus_process");
    sym(b.message_read, "sd_bus_message_read");
    sym(b.slot_unref, "sd_bus_slot_unref");
    sym(b.flush_close_unref, "sd_bus_flush_close_unref");
    sym(b.message_new_method_call, "sd_bus_message_new_method_call");
    sym(b.message_append, "sd_bus_message_append");
    sym(b.call, "sd_bus_call");
    sym(b.message_enter_container, "sd_bus_message_enter_container");
    sym(b.message_unref, "sd_bus_message_unref");
    sym(b.error_free, "sd_bus_error_free");
    sym(b.get_unique_name, "sd_bus_get_unique_name");
    // One failed lookup keeps ok false, so a partly filled table is not handed out.
    return ok ? &b : nullptr;
  }();
  return api;
}

}  // namespace vesk::vpn
