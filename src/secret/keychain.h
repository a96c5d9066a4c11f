// The native layer of the password store: four C functions, one
// backend per platform — keychain_darwin.mm (Security framework) and
// keychain_secret_service.cpp (Secret Service through libsecret).
//
// Texts cross as NUL-terminated UTF-8. Every function but vesk_kc_message
// returns the platform status: 0 success, VESK_KC_NOT_FOUND when no item
// matches, anything else a failure. Buffers handed out (the password of
// vesk_kc_get, the text of vesk_kc_message) come from malloc and the caller
// releases them with free.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// errSecItemNotFound; the Secret Service backend answers it too.
#define VESK_KC_NOT_FOUND (-25300)
// errSecInteractionNotAllowed, the Keychain's answer while it is locked and
// may not ask to unlock; the Secret Service backend answers it for an item
// or collection that is locked.
#define VESK_KC_LOCKED (-25308)

// The four calls, written once: the platform's functions below, the Secret
// Service module's table (keychain_module.h) and the store's native layer
// (store.h) are all made of these.
typedef int32_t vesk_kc_set_fn(const char* service, const char* account, const char* password);
typedef int32_t vesk_kc_get_fn(const char* service, const char* account, char** password);
typedef int32_t vesk_kc_delete_fn(const char* service, const char* account);
typedef char* vesk_kc_message_fn(int32_t status);

struct vesk_kc_calls {
  vesk_kc_set_fn* set;
  vesk_kc_get_fn* get;
  vesk_kc_delete_fn* del;
  vesk_kc_message_fn* message;
};

vesk_kc_set_fn vesk_kc_set;
vesk_kc_get_fn vesk_kc_get;
vesk_kc_delete_fn vesk_kc_delete;
vesk_kc_message_fn vesk_kc_message;

#ifdef __cplusplus
}
#endif
