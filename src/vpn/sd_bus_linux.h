// The sd-bus calls the client makes (logind's sleep signal, polkit's
// answer before a connect), from libsystemd loaded at run time: it brings
// libgcrypt and the compressors, which a client that never connects never
// maps.
#pragma once

#include <systemd/sd-bus.h>

namespace vesk::vpn {

struct sdBus {
  decltype(&sd_bus_open_system) open_system = nullptr;
  decltype(&sd_bus_match_signal_async) match_signal_async = nullptr;
  decltype(&sd_bus_get_fd) get_fd = nullptr;
  decltype(&sd_bus_get_events) get_events = nullptr;
  decltype(&sd_bus_get_timeout) get_timeout = nullptr;
  decltype(&sd_bus_process) process = nullptr;
  decltype(&sd_bus_message_read) message_read = nullptr;
  decltype(&sd_bus_slot_unref) slot_unref = nullptr;
  decltype(&sd_bus_flush_close_unref) flush_close_unref = nullptr;
  decltype(&sd_bus_message_new_method_call) message_new_method_call = nullptr;
  decltype(&sd_bus_message_append) message_append = nullptr;
  decltype(&sd_bus_call) call = nullptr;
  decltype(&sd_bus_message_enter_container) message_enter_container = nullptr;
  decltype(&sd_bus_message_unref) message_unref = nullptr;
  decltype(&sd_bus_error_free) error_free = nullptr;
  decltype(&sd_bus_get_unique_name) get_unique_name = nullptr;

  // Null when libsystemd or one of the calls is missing. Loaded once and
  // kept for the life of the process.
  static const sdBus* get();
};

}  // namespace vesk::vpn
