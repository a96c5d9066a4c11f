/*
 * Manages a heap buffer that is zeroed before it is freed, replaced or emptied. Appending goes
 * through reserve, which copies into a larger buffer and has release wipe the old one. p_ is
 * either null with both counts 0, or holds size_ bytes and a NUL.
 */
#include "base/secret.h"

#include <cstring>
#include <utility>

namespace vesk {

void wipe(std::string& s) {
  // The whole capacity: a shorter value written over a longer one leaves
  // the longer one's tail behind the new end.
  wipe(s.data(), s.capacity());
  s.clear();
}

SecretBytes::SecretBytes(SecretBytes&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    clear();
    append(o.view());
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    release();
    p_ = std::exchange(o.p_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

SecretBytes SecretBytes::take(std::string& s) {
  SecretBytes out(s);
  wipe(s);
  return out;
}

void SecretBytes::reserve(std::size_t n) {
  if (n + 1 <= cap_) return;
  // Capacity doubles from 32: n = 100 needs 101 bytes and gets 128.
  std::size_t cap = cap_ ? cap_ : 32;
  while (cap < n + 1) cap *= 2;
  char* p = new char[cap];
  std::size_t size = size_;
  if (size) std::memcpy(p, p_, size);
  p[size] = '\0';
  // Zeroes size_ too, hence the local copy.
  release();
  p_ = p;
  cap_ = cap;
  size_ = size;
}

SecretBytes& SecretBytes::append(std::string_view s) {
  if (s.empty()) return *this;
  reserve(size_ + s.size());
  std::memcpy(p_ + size_, s.data(), s.size());
  size_ += s.size();
  p_[size_] = '\0';
  return *this;
}

void SecretBytes::clear() {
  // Also leaves a NUL at p_[0], so c_str() reads as empty.
  if (p_) wipe(p_, cap_);
  size_ = 0;
}

void SecretBytes::release() {
  if (p_) {
    wipe(p_, cap_);
    delete[] p_;
  }
  p_ = nullptr;
  size_ = cap_ = 0;
}

}  // namespace vesk
