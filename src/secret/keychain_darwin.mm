// The native layer of the password store on macOS: generic-password items
// of the Keychain through the Security framework. Every object
// made or returned here is released before the function returns.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <cstdlib>
#include <cstring>

#include "secret/keychain.h"
#include "secret/store.h"

namespace {

// kSecClass = generic password, kSecAttrService, kSecAttrAccount; none when
// a text is not UTF-8 (a query without the account would match every item).
CFMutableDictionaryRef baseQuery(const char* service, const char* account) {
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, service, kCFStringEncodingUTF8);
  CFStringRef a = CFStringCreateWithCString(kCFAllocatorDefault, account, kCFStringEncodingUTF8);
  CFMutableDictionaryRef q = nullptr;
  if (s && a) {
    q = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(q, kSecAttrService, s);
    CFDictionarySetValue(q, kSecAttrAccount, a);
  }
  if (s) CFRelease(s);
  if (a) CFRelease(a);
  return q;
}

}  // namespace

extern "C" int32_t vesk_kc_set(const char* service, const char* account, const char* password) {
  CFMutableDictionaryRef query = baseQuery(service, account);
  if (!query) return errSecParam;
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(password),
                                static_cast<CFIndex>(std::strlen(password)));
  CFMutableDictionaryRef attrs = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(attrs, kSecValueData, data);

  // Update first, so an existing item keeps its label and attributes.
  OSStatus status = SecItemUpdate(query, attrs);
  if (status == errSecItemNotFound) {
    CFDictionarySetValue(query, kSecValueData, data);
    CFDictionarySetValue(query, kSecAttrLabel, CFSTR("VESK VPN"));
    status = SecItemAdd(query, nullptr);
  }

  CFRelease(attrs);
  CFRelease(data);
  CFRelease(query);
  return status;
}

extern "C" int32_t vesk_kc_get(const char* service, const char* account, char** password) {
  CFMutableDictionaryRef query = baseQuery(service, account);
  if (!query) return errSecParam;
  CFDictionarySetValue(query, kSecReturnData, kCFBooleanTrue);
  CFDictionarySetValue(query, kSecMatchLimit, kSecMatchLimitOne);
  CFTypeRef result = nullptr;
  OSStatus status = SecItemCopyMatching(query, &result);
  CFRelease(query);
  if (status != errSecSuccess) return status;

  CFDataRef data = static_cast<CFDataRef>(result);
  CFIndex n = CFDataGetLength(data);
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (buf) {
    if (n > 0) std::memcpy(buf, CFDataGetBytePtr(data), static_cast<size_t>(n));
    buf[n] = '\0';
  }
  CFRelease(result);
  if (!buf) return errSecAllocate;
  *password = buf;
  return status;
}

extern "C" int32_t vesk_kc_delete(const char* service, const char* account) {
  CFMutableDictionaryRef query = baseQuery(service, account);
  if (!query) return errSecParam;
  OSStatus status = SecItemDelete(query);
  CFRelease(query);
  return status;
}

extern "C" char* vesk_kc_message(int32_t status) {
  CFStringRef msg = SecCopyErrorMessageString(status, nullptr);
  if (!msg) return nullptr;
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(msg), kCFStringEncodingUTF8);
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (buf && !CFStringGetCString(msg, buf, size + 1, kCFStringEncodingUTF8)) {
    std::free(buf);
    buf = nullptr;
  }
  CFRelease(msg);
  return buf;
}

namespace vesk::secret {

// The Keychain is always there on macOS.
bool Available() { return true; }

// Every Keychain call runs on its caller's thread: nothing to join.
void Shutdown() {}

}  // namespace vesk::secret
