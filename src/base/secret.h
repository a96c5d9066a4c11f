// Secret bytes: the VPN password and the one-time code. Every copy lives in
// a SecretBytes, which overwrites its memory with zeros before giving it
// back — when it grows, when it is cleared and when it ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// Overwrites n bytes at p in a way the compiler cannot drop as dead.
void wipe(void* p, std::size_t n);
// Wipes every byte s holds (up to its capacity) and empties it.
void wipe(std::string& s);

class SecretBytes {
 public:
  SecretBytes() = default;
  // From a view or a literal, not from a std::string: a string that held a
  // secret is taken with take(), which wipes it.
  SecretBytes(std::string_view s) { append(s); }
  SecretBytes(const char* s) : SecretBytes(std::string_view(s)) {}
  SecretBytes(const SecretBytes& o) { append(o.view()); }
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { release(); }

  // Takes the bytes of s and wipes s, so the secret is left in one place.
  static SecretBytes take(std::string& s);

  SecretBytes& append(std::string_view s);
  SecretBytes& push_back(char c) { return append(std::string_view(&c, 1)); }
  // Wipes the bytes; keeps the buffer for reuse.
  void clear();

  std::string_view view() const { return {p_ ? p_ : "", size_}; }
  operator std::string_view() const { return view(); }
  // NUL-terminated, for the native layers.
  const char* c_str() const { return p_ ? p_ : ""; }
  char* data() { return p_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const SecretBytes& a, std::string_view b) { return a.view() == b; }

 private:
  void reserve(std::size_t n);
  void release();

  char* p_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;  // bytes at p_, the terminating NUL included
};

}  // namespace vesk
