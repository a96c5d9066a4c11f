// The vesk_kc_* functions on Linux: they load the Secret Service layer
// (vesk-vpn-gui-secret.so, see keychain_secret_service.cpp) on first use
// and call through to it. Until then neither libsecret nor GLib is mapped.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "base/module.h"
#include "secret/keychain.h"
#include "secret/keychain_module.h"
#include "secret/store.h"

namespace {

// A status of our own for "the layer could not be loaded".
constexpr int32_t kNoModule = -1;

struct Loaded {
  const vesk_kc_module* table = nullptr;
  std::string why;  // set when the module could not be loaded
};

const Loaded& layer() {
  static const Loaded loaded = [] {
    Loaded l;
    auto h = vesk::module::load("vesk-vpn-gui-secret.so");
    if (!h) {
      l.why = h.error().message();
      return l;
    }
    auto entry = reinterpret_cast<const vesk_kc_module* (*)()>(dlsym(*h, VESK_KC_MODULE_SYMBOL));
    l.table = entry ? entry() : nullptr;
    if (!l.table) l.why = "vesk-vpn-gui-secret.so is not the password store module";
    return l;
  }();
  return loaded;
}

// Whether a call has loaded (or tried to load) the module.
std::atomic<bool> used{false};

const vesk_kc_module* table() {
  used.store(true);
  return layer().table;
}

}  // namespace

extern "C" int32_t vesk_kc_set(const char* service, const char* account, const char* password) {
  auto t = table();
  return t ? t->calls.set(service, account, password) : kNoModule;
}

extern "C" int32_t vesk_kc_get(const char* service, const char* account, char** password) {
  auto t = table();
  return t ? t->calls.get(service, account, password) : kNoModule;
}

extern "C" int32_t vesk_kc_delete(const char* service, const char* account) {
  auto t = table();
  return t ? t->calls.del(service, account) : kNoModule;
}

extern "C" char* vesk_kc_message(int32_t status) {
  auto t = table();
  if (t) return t->calls.message(status);
  return status == kNoModule ? strdup(layer().why.c_str()) : nullptr;
}

namespace vesk::secret {

bool Available() {
  auto t = table();
  return t && t->available() != 0;
}

void Shutdown() {
  // Nothing to join in a module that was never loaded.
  if (!used) return;
  if (auto t = table()) t->shutdown();
}

namespace testing {

void SetCallTimeout(std::chrono::milliseconds t) {
  if (auto m = table()) m->set_timeout(static_cast<long long>(t.count()));
}

}  // namespace testing
}  // namespace vesk::secret
