/*
 * Checks case folding and white space trimming on UTF-8 text, including characters beyond ASCII
 * and invalid bytes.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace {

using vesk::unicode::equalFold;
using vesk::unicode::trimSpace;

// The literals are split after the escapes because a hex escape would otherwise swallow a
// following "e" as another digit.
TEST(Unicode, MemberNamesFoldLikeJsonDecoding) {
  struct Case {
    const char* key;
    const char* name;
    bool equal;
  } cases[] = {
      {"server", "server", true},          {"SERVER", "server", true},
      {"serverCert", "servercert", true},  {"\xc5\xbf" "erver", "server", true},  // long s
      {"\xe2\x84\xaa" "ey", "key", true},  // Kelvin sign
      {"serve", "server", false},          {"servers", "server", false},
      {"s\xff" "rver", "server", false},   {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.key, c.name), c.equal) << c.key;
}

// An invalid byte is kept and ends the trimming on its side, so " \xff " loses only its two
// blanks.
TEST(Unicode, TrimSpaceUsesWhiteSpaceAndStopsAtInvalidBytes) {
  EXPECT_EQ(trimSpace("\t\xc2\xa0 vpn \xe2\x80\x83\n"), "vpn");  // NBSP, em space
  EXPECT_EQ(trimSpace("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");      // zero-width space is not white space
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
  EXPECT_EQ(trimSpace(" \x80"), "\x80");
  EXPECT_EQ(trimSpace("   "), "");
}

}  // namespace
