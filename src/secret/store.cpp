/*
 * Stores, reads and deletes passwords through a table of native function pointers held in one
 * atomic pointer. Each store operation loads the table once and passes it to a helper, which makes
 * NUL-terminated copies of its texts, calls the platform and turns the status into a result or an
 * Error. Failure texts come from describe, which loads the table again for itself.
 */
#include "secret/store.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "secret/keychain.h"

namespace vesk::secret {
namespace {

// The inner braces fill the vesk_kc_calls base, so their order must match its fields.
const Native kPlatform = {
    {vesk_kc_set, vesk_kc_get, vesk_kc_delete, vesk_kc_message},
    std::malloc,
    std::free,
};

std::atomic<const Native*> current{&kPlatform};

const Native& native() { return *current.load(std::memory_order_acquire); }

// A NUL-terminated native copy of a text, released (and for the password
// first wiped) when it goes out of scope; so copies made in order are
// released in reverse order on every path.
class NativeText {
 public:
  NativeText(const Native& n, std::string_view text, bool secret)
      : n_(n), size_(text.size()), secret_(secret) {
    // The extra byte holds the terminator, so even an empty text allocates one byte and a null
    // pointer means failure.
    p_ = static_cast<char*>(n_.alloc(size_ + 1));
    if (p_) {
      // An empty view may have a null data pointer, which memcpy must not be given.
      if (size_) std::memcpy(p_, text.data(), size_);
      p_[size_] = '\0';
    }
  }
  ~NativeText() {
    if (!p_) return;
    if (secret_) wipe(p_, size_);
    n_.release(p_);
  }
  NativeText(const NativeText&) = delete;
  NativeText& operator=(const NativeText&) = delete;

  bool ok() const { return p_ != nullptr; }
  const char* get() const { return p_; }

 private:
  const Native& n_;
  char* p_ = nullptr;
  std::size_t size_;
  bool secret_;
};

Error outOfMemory(std::string_view op) {
  return Error("keychain " + std::string(op) + " failed: out of memory");
}

Status store(const Native& n, std::string_view service, std::string_view account,
             std::string_view password) {
  // Declared outside the block so that the password copy is wiped and released before describe
  // makes its own native call.
  int32_t status;
  {
    NativeText svc(n, service, false);
    NativeText acct(n, account, false);
    NativeText pw(n, password, true);
    if (!svc.ok() || !acct.ok() || !pw.ok()) return fail(outOfMemory("store"));
    status = n.set(svc.get(), acct.get(), pw.get());
  }
  if (status != 0) return fail(describe("store", status));
  return {};
}

Result<SecretBytes> lookup(const Native& n, std::string_view service, std::string_view account) {
  NativeText svc(n, service, false);
  NativeText acct(n, account, false);
  if (!svc.ok() || !acct.ok()) return fail(outOfMemory("lookup"));
  char* buf = nullptr;
  int32_t status = n.get(svc.get(), acct.get(), &buf);
  if (status == VESK_KC_NOT_FOUND) return fail(ErrNotStored);
  if (status == VESK_KC_LOCKED) return fail(Error::wrap("keychain lookup failed: ", ErrLocked));
  if (status != 0) return fail(describe("lookup", status));
  SecretBytes password;
  // Success with a null buffer yields an empty password, not an error.
  if (buf) {
    std::size_t len = std::strlen(buf);
    password.append(std::string_view(buf, len));
    // The length is measured first because wiping destroys the terminator strlen needs.
    wipe(buf, len);
    n.release(buf);
  }
  return password;
}

Status forget(const Native& n, std::string_view service, std::string_view account) {
  NativeText svc(n, service, false);
  NativeText acct(n, account, false);
  if (!svc.ok() || !acct.ok()) return fail(outOfMemory("delete"));
  int32_t status = n.del(svc.get(), acct.get());
  // A missing item counts as success, so deleting twice is harmless.
  if (status != 0 && status != VESK_KC_NOT_FOUND) return fail(describe("delete", status));
  return {};
}

}  // namespace

const Native& PlatformNative() { return kPlatform; }

const Native* SwapNative(const Native* layer) {
  // The release half publishes the new table's contents to the acquire load in native().
  return current.exchange(layer ? layer : &kPlatform, std::memory_order_acq_rel);
}

Error describe(std::string_view op, int32_t status) {
  const Native& n = native();
  std::string text;
  if (char* msg = n.message(status)) {
    text = msg;
    n.release(msg);
  }
  // "keychain %s failed: %s (OSStatus %d)" / "keychain %s failed (OSStatus %d)"
  std::string m = "keychain " + std::string(op) + " failed";
  // Without a message, describe("store", -5) gives "keychain store failed (OSStatus -5)".
  if (!text.empty()) m += ": " + text;
  m += " (OSStatus " + std::to_string(status) + ")";
  return Error(std::move(m));
}

Status Set(std::string_view account, std::string_view password) {
  return store(native(), kService, account, password);
}

Result<SecretBytes> Get(std::string_view account) { return lookup(native(), kService, account); }

bool Has(std::string_view account) { return Get(account).has_value(); }

bool Locked(std::string_view account) {
  Result<SecretBytes> r = Get(account);
  // lookup wraps ErrLocked in a longer message, so this tests with is().
  return !r && r.error().is(ErrLocked);
}

Status Delete(std::string_view account) { return forget(native(), kService, account); }

}  // namespace vesk::secret
