// UTF-8 decoding and white space with the rules the rest of the client
// relies on: an invalid byte decodes as U+FFFD of width one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::unicode {

constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t size;  // bytes consumed, at least 1 unless the input is empty
};

// Decodes the rune at the start of s. Overlong forms, surrogates and values
// above U+10FFFF are invalid and give {U+FFFD, 1}.
Rune decode(std::string_view s);

// The number of runes in s, an invalid byte counting as one.
std::size_t runeCount(std::string_view s);

// The Unicode White_Space property.
bool isSpace(char32_t r);

// s without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// Whether key equals the ASCII name under Unicode simple case folding, as
// JSON member names are matched: "SERVER", and also the long s (U+017F)
// and the Kelvin sign (U+212A), which fold to "s" and "k".
bool equalFold(std::string_view key, std::string_view asciiName);

// Appends the UTF-8 encoding of r.
void appendRune(std::string& out, char32_t r);

}  // namespace vesk::unicode
