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

int32_t vesk_kc_set(const char* service, const char* account, const char* password);
int32_t vesk_kc_get(const char* service, const char* account, char** password);
int32_t vesk_kc_delete(const char* service, const char* account);
char* vesk_kc_message(int32_t status);

#ifdef __cplusplus
}
#endif
