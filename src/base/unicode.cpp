/*
 * Decodes and encodes UTF-8 by hand, without locale or library tables. Counting, trimming and name
 * matching all step through text with decode, whose size tells them how far to move. Since that
 * size is at least 1 for non-empty input, their loops end even on malformed bytes.
 */
#include "base/unicode.h"

namespace vesk::unicode {

Rune decode(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The length check comes first, so a sequence cut off by the end of s is rejected without
  // reading past it.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 could only begin overlong forms, so they fall through to the final error.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After E0 a second byte below A0 would encode a value under U+0800, which fits in two bytes.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!cont(1, lo, hi) || !cont(2)) return {kRuneError, 1};
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // F0 90 starts at U+10000, and F4 8F ends at U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                  (b(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decode(s).size);
    ++n;
  }
  return n;
}

bool isSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = decode(s);
    if (!isSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune.
    std::size_t start = s.size() - 1;
    // A rune has at most four bytes, so the step back stops there.
    std::size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Rune r = decode(s.substr(start));
    // For "a" followed by 0x80, start lands on "a", whose size 1 does not reach the end.
    if (start + r.size != s.size()) {  // a stray continuation byte
      break;
    }
    if (!isSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

bool equalFold(std::string_view key, std::string_view asciiName) {
  auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  std::size_t i = 0;
  for (char want : asciiName) {
    if (i >= key.size()) return false;
    Rune r = decode(key.substr(i));
    i += r.size;
    // These two are the non-ASCII characters that fold to ASCII letters; key may thus be longer in
    // bytes than asciiName.
    char32_t c = r.value == 0x17F ? U's' : r.value == 0x212A ? U'k' : lower(r.value);
    if (c != lower(static_cast<unsigned char>(want))) return false;
  }
  // Leftover bytes in key mean it is only a longer name.
  return i == key.size();
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace vesk::unicode
