// The password store: one item per user name under the service
// "vesk-vpn" in the platform's credential store — the Keychain on macOS, the
// Secret Service (gnome-keyring) on Linux. The store keeps nothing in memory;
// every call goes to the platform, and calls may run concurrently from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "secret/keychain.h"

namespace vesk::secret {

inline constexpr const char* kService = "vesk-vpn";

// Returned by Get when no item exists for the user name; test with
// err.is(ErrNotStored). Declared inline so that it is initialised before any
// static of a file that includes this header.
inline const Error ErrNotStored = Error::sentinel("no stored password");

// Returned by Get when the store holds an item for the user name but is
// locked, so it cannot be read without the user unlocking it first; test
// with err.is(ErrLocked).
inline const Error ErrLocked = Error::sentinel("the keyring is locked");

// Stores the password for the user name (unchanged: no trimming, no case
// folding), creating the item or replacing its data. Only the bytes before
// the password's first NUL are stored.
Status Set(std::string_view account, std::string_view password);

// The stored password, or ErrNotStored when there is no item, ErrLocked
// when the store is locked, or a failure.
Result<SecretBytes> Get(std::string_view account);

// True exactly when Get succeeds; every failure reads as false.
bool Has(std::string_view account);

// True exactly when Get fails with ErrLocked: a password may be stored, and
// unlocking the store would make it readable.
bool Locked(std::string_view account);

// Removes the item; success also when there was none.
Status Delete(std::string_view account);

// Whether the platform store can be reached at all, cheaply: always true on
// macOS; on Linux false without a session bus (no autolaunch) or when
// org.freedesktop.secrets does not answer a ping within a short time.
bool Available();

// Cancels the platform calls still under way (a keyring that stopped
// answering) and joins their threads; later calls work as before.
void Shutdown();

// The failure error for an operation word ("store", "lookup", "delete") and
// a platform status, with the platform's message when it has one.
Error describe(std::string_view op, int32_t status);

// The native layer the store calls: the vesk_kc_* functions and the
// allocator their buffers come from. Tests replace it with a fake.
struct Native : vesk_kc_calls {
  void* (*alloc)(std::size_t size);  // the store's native copies of texts
  void (*release)(void* p);          // those copies and every returned buffer
};

// The platform's layer.
const Native& PlatformNative();

// Makes the store call `layer` (nullptr: the platform's layer again) and
// returns the layer in use before. The table must outlive its use; swap it
// only while no store call runs.
const Native* SwapNative(const Native* layer);

namespace testing {
// How long a native keyring call may take before it fails (the Secret
// Service layer); zero restores the default of 4 s. Tests shorten it to
// provoke a wedged service quickly.
void SetCallTimeout(std::chrono::milliseconds t);
}  // namespace testing

}  // namespace vesk::secret
