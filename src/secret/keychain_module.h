// The Secret Service layer lives in vesk-vpn-gui-secret.so beside the
// executable (libsecret and GLib come with it), loaded when the password
// store is first used; this is the one symbol it exports.
#pragma once

#include "secret/keychain.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vesk_kc_module {
  struct vesk_kc_calls calls;
  // 1 when the Secret Service answers a ping, else 0.
  int (*available)(void);
  // The call timeout in milliseconds; 0 restores the default.
  void (*set_timeout)(long long ms);
  // Cancels the calls still under way and joins their threads.
  void (*shutdown)(void);
};

#define VESK_KC_MODULE_SYMBOL "vesk_kc_module_table"
const struct vesk_kc_module* vesk_kc_module_table(void);

#ifdef __cplusplus
}
#endif
