/*
 * Table-driven checks of the validators for the server, the username and the certificate pin, and
 * of Options::Validate, which combines them. Each row pairs an input with the full expected
 * message, and messageOf turns a result into that text, so accepted and rejected inputs share one
 * comparison. Small helpers build inputs that sit right at a length limit and shorten inputs for
 * failure output. The tests share only constants and can run in any order.
 */
#include "vpn/params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vesk::vpn::Options;

const std::string kOK = "";
// The tests compare these texts whole, so rewording a message in the validators means changing it
// here too.
const std::string kRequired = "the server is required";
const std::string kHost = "the server is not a valid host name";
const std::string kIPv6 = "the server is not a valid IPv6 address";
const std::string kBrackets = "an IPv6 server must be written in brackets, e.g. [2001:db8::1]";
const std::string kPort = "the server's port must be a number between 1 and 65535";
const std::string kUserRequired = "the username is required";
const std::string kUser = "the username is not valid";
// The escapes are the UTF-8 bytes of an ellipsis. A hex escape takes in every hex digit after it,
// so the character that follows one must not be 0-9 or a-f.
const std::string kPin =
    "the certificate pin is not in a form openconnect accepts (pin-sha256:\xE2\x80\xA6, sha256:\xE2\x80\xA6, "
    "sha1:\xE2\x80\xA6 or a hex SHA-1)";

struct Case {
  std::string input;
  std::string want;  // the message, or kOK
};

// error() is read only when the status holds a failure.
std::string messageOf(const vesk::Status& st) { return st ? kOK : st.error().message(); }

// The parentheses matter: braces would pick the initializer-list constructor instead of repeating
// c.
std::string rep(char c, std::size_t n) { return std::string(n, c); }

// A host name of exactly n bytes made of 63-byte labels and a shorter tail.
std::string hostOf(std::size_t n) {
  std::string h;
  while (h.size() < n) {
    if (!h.empty()) h += '.';
    // The size is read after the dot is added, so dots count towards n. hostOf(253) gives labels
    // of 63, 63, 63 and 61 bytes plus three dots; hostOf(254) only lengthens the tail to 62, so
    // its labels stay valid and the total alone is too long. With n = 64 the tail would be empty
    // and the name would end in a dot.
    h += rep('a', std::min<std::size_t>(63, n - h.size()));
  }
  return h;
}

std::string printable(const std::string& s) {
  std::string out;
  // Unsigned, because a negative char would be widened to something like ffffffc3 by the format
  // below and no longer fit buf.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The limit applies to the escaped text, but the count shown is of the original bytes: 100000
  // letters print as 40 of them and "...(100000 bytes)".
  return out.size() > 80 ? out.substr(0, 40) + "...(" + std::to_string(s.size()) + " bytes)" : out;
}

TEST(ValidateServer, HostNamesAndLengths) {
  const std::string h253 = hostOf(253);
  // Several rows below append to this name and mean nothing if its length is off, hence ASSERT.
  ASSERT_EQ(h253.size(), 253u);
  // Limits are tried from both sides: 253 and 254 bytes for the name, 63 and 64 for a label, 261
  // and 262 for the whole input. The last pair differs by one leading zero in a port that is 443
  // either way, so only the total length can decide. ":443" is not empty, so it gets kHost rather
  // than kRequired.
  const std::vector<Case> cases = {
      {"", kRequired},
      {"vpn1", kOK},
      {"vpn.example.com", kOK},
      {"VPN-1.Example.com", kOK},
      {"10.0.0.1", kOK},
      {"10.0.0.1:443", kOK},
      {h253, kOK},
      {h253 + ".", kOK},  // one trailing dot is dropped before the length check
      {h253 + "..", kHost},
      {hostOf(254), kHost},
      // 261 bytes in all: still judged by the other rules, and valid.
      {h253 + ".:+00443", kOK},
      // 262 bytes: rejected whatever it holds.
      {h253 + ".:+000443", kHost},
      {rep('a', 63), kOK},
      {rep('a', 64), kHost},
      {"x." + rep('a', 63) + ".y", kOK},
      {"x." + rep('a', 64) + ".y", kHost},
      {"-vpn", kHost},
      {"-", kHost},
      {"vpn-.example.com", kHost},
      {"vpn.-example.com", kHost},
      {"v-p-n", kOK},
      {"vpn_1.example.com", kHost},
      {".vpn.example.com", kHost},
      {"vpn..example.com", kHost},
      {"vpn.example.com.", kOK},
      {".", kHost},
      {"vpn.ex\xC3\xA4mple.com", kHost},
      {"vpn\n", kHost},  // "$" must not match before a final line feed
      {"\nvpn", kHost},
      {"vpn com", kHost},
      {":443", kHost},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(vesk::vpn::ValidateServer(c.input)), c.want) << printable(c.input);
}

TEST(ValidateServer, Ports) {
  // One plus sign and any of the tried runs of leading zeros are accepted; a minus is refused even
  // before 0. 4294967297 is 2^32 + 1, which would wrap to the valid port 1 in 32-bit arithmetic,
  // and the 23-digit number overflows 64 bits as well.
  const std::vector<Case> cases = {
      {"vpn:1", kOK},        {"vpn:443", kOK},       {"vpn:65535", kOK},      {"vpn:+443", kOK},
      {"vpn:0443", kOK},     {"vpn:000000000000000000000443", kOK},         {"vpn:", kPort},
      {"vpn:0", kPort},      {"vpn:00", kPort},      {"vpn:65536", kPort},    {"vpn:-1", kPort},
      {"vpn:-0", kPort},     {"vpn:+", kPort},       {"vpn:++443", kPort},    {"vpn:+-1", kPort},
      {"vpn: 443", kPort},   {"vpn:443 ", kPort},    {"vpn:44a", kPort},      {"vpn:0x1bb", kPort},
      {"vpn:4294967297", kPort},                     {"vpn:99999999999999999999999", kPort},
      {"[::1]:443", kOK},    {"[::1]:", kPort},      {"[::1]:0", kPort},      {"[::1]:65536", kPort},
      {"[::1]:+0443", kOK},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(vesk::vpn::ValidateServer(c.input)), c.want) << printable(c.input);
}

TEST(ValidateServer, BracketsAndIPv6) {
  const std::vector<Case> cases = {
      {"[::1]", kOK},
      {"[::]", kOK},
      {"[2001:db8::1]", kOK},
      {"[2001:DB8:0:0:0:0:0:1]", kOK},
      {"[1:2:3:4:5:6:7:8]", kOK},
      {"[0001:0002:0003:0004:0005:0006:0007:0008]", kOK},
      {"[1:2:3:4:5:6:7::]", kOK},  // "::" standing for one group
      {"[::2:3:4:5:6:7:8]", kOK},
      {"[fe80::1]", kOK},
      // Embedded dotted quads that are not IPv4-mapped.
      {"[::1.2.3.4]", kOK},
      {"[64:ff9b::192.0.2.1]", kOK},
      {"[1:2:3:4:5:6:1.2.3.4]", kOK},
      {"[::fffe:1.2.3.4]", kOK},
      // IPv4 and IPv4-mapped, however written.
      {"[1.2.3.4]", kIPv6},
      {"[::ffff:1.2.3.4]", kIPv6},
      {"[::FFFF:1.2.3.4]", kIPv6},
      {"[0:0:0:0:0:ffff:1.2.3.4]", kIPv6},
      {"[::ffff:102:304]", kIPv6},
      {"[::ffff:1.2.3.4]:443", kIPv6},
      // Zones and malformed texts.
      {"[fe80::1%en0]", kIPv6},
      {"[fe80::1%25en0]", kIPv6},
      {"[::1%]", kIPv6},
      {"[]", kIPv6},
      {"[:]", kIPv6},
      {"[:::]", kIPv6},
      {"[1:2:3:4:5:6:7]", kIPv6},
      {"[1:2:3:4:5:6:7:8:9]", kIPv6},
      {"[1:2:3:4:5:6:7:8::]", kIPv6},
      {"[::1:2:3:4:5:6:7:8]", kIPv6},
      {"[1::2::3]", kIPv6},
      {"[12345::1]", kIPv6},
      {"[:1::]", kIPv6},
      {"[1:]", kIPv6},
      {"[1::2:]", kIPv6},
      {"[g::1]", kIPv6},
      {"[ ::1]", kIPv6},
      {"[vpn.example.com]", kIPv6},
      {"[::1.2.3]", kIPv6},
      {"[::1.2.3.4.5]", kIPv6},
      {"[::1.2.3.256]", kIPv6},
      {"[::01.2.3.4]", kIPv6},
      {"[::1.2.3.4:5]", kIPv6},
      {"[1:2:3:4:5:6:7:1.2.3.4]", kIPv6},
      {"[1.2.3.4::]", kIPv6},
      {"[::a.b.c.d]", kIPv6},
      // What surrounds the brackets.
      {"[::1]x", kHost},
      {"[::1]]", kHost},
      {"[::1", kHost},
      {"[", kHost},
      {"2001:db8::1", kBrackets},
      {"::1", kBrackets},
      {"vpn:443:1", kBrackets},
      {"::", kBrackets},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(vesk::vpn::ValidateServer(c.input)), c.want) << printable(c.input);
}

TEST(ValidHostName, DotsAndLabels) {
  EXPECT_TRUE(vesk::vpn::validHostName("a"));
  EXPECT_TRUE(vesk::vpn::validHostName("a."));
  EXPECT_TRUE(vesk::vpn::validHostName("192.168.1.1"));
  EXPECT_FALSE(vesk::vpn::validHostName(""));
  EXPECT_FALSE(vesk::vpn::validHostName("."));
  EXPECT_FALSE(vesk::vpn::validHostName("a.."));
  // 254 bytes with a last label of 62, so only the total length is wrong.
  EXPECT_FALSE(vesk::vpn::validHostName(hostOf(253) + "a"));
  // The explicit length keeps the NUL; without it the string would end there and be the valid name
  // "a".
  EXPECT_FALSE(vesk::vpn::validHostName(std::string("a\0b", 3)));
}

TEST(ValidateUsername, Rules) {
  // Ends at exactly 256 bytes but only 128 characters. One more byte is refused, which shows that
  // the limit counts bytes.
  std::string accented;
  while (accented.size() < 256) accented += "\xC3\xA9";  // é, two bytes each
  // ASCII controls such as tab, NUL and 0x7F are refused even in the middle, while a space or NBSP
  // is refused only at the ends.
  const std::vector<Case> cases = {
      {"", kUserRequired},
      {"u", kOK},
      {"mario.rossi", kOK},
      {"DOMAIN\\mario", kOK},
      {"mario rossi", kOK},  // white space inside is fine
      {"Jos\xC3\xA9 M\xC3\xBCller", kOK},
      {"\xE5\xB1\xB1\xE7\x94\xB0", kOK},
      {rep('a', 256), kOK},
      {rep('a', 257), kUser},
      {accented, kOK},
      {accented + "a", kUser},
      {" u", kUser},
      {"u ", kUser},
      {"\tu", kUser},
      {"u\n", kUser},
      {"u\r", kUser},
      {"u\tv", kUser},
      {"u\nv", kUser},
      {"u\x7Fv", kUser},
      {"u\x1Fv", kUser},
      {"u\x01", kUser},
      {std::string("u\0v", 3), kUser},
      {"\xC2\xA0u", kUser},  // NBSP
      {"u\xC2\xA0", kUser},
      {"u\xC2\x85", kUser},          // NEL is white space at the ends...
      {"u\xC2\x85v", kOK},           // ...but accepted inside, like U+0080-U+009F
      {"u\xC2\x80v", kOK},
      {"u\xC2\xA0v", kOK},
      {"\xE3\x80\x80u", kUser},      // ideographic space
      {"u\xE2\x80\xA8", kUser},      // line separator
      {"u\xFFv", kOK},               // an invalid byte counts as U+FFFD
      {"u\xFF", kOK},
      {"\xA0u", kOK},                // a lone continuation byte is not NBSP
      {"u\xC2", kOK},
      {"\xED\xA0\x80u", kOK},        // an encoded surrogate is three invalid bytes
      {"\xEF\xBF\xBD", kOK},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(vesk::vpn::ValidateUsername(c.input)), c.want) << printable(c.input);
}

TEST(ValidateServerCert, PinForms) {
  // The prefixes are case-sensitive, the hex digits are not. Partial pins pass: 4 digits are
  // enough, 3 are not, and the upper ends are 40 digits for SHA-1 and 64 for sha256. In the base64
  // form padding is not counted: 43 characters carry 258 bits, enough for a 256-bit hash, so 43
  // plus "==" passes and 44 fails.
  const std::vector<Case> cases = {
      {"", kOK},
      {"abcd", kOK},
      {"ABCDEF0123", kOK},
      {rep('f', 40), kOK},
      {rep('f', 41), kPin},
      {"abc", kPin},
      {"sha1:" + rep('a', 40), kOK},
      {"sha1:" + rep('A', 40), kOK},
      {"sha1:" + rep('a', 41), kPin},
      {"sha1:abc", kPin},
      {"sha256:" + rep('0', 64), kOK},
      {"sha256:" + rep('0', 65), kPin},
      {"sha256:abcd", kOK},
      {"SHA256:abcd", kPin},
      {"Sha1:abcd", kPin},
      {"sha256:abcg", kPin},
      {"pin-sha256:qwnLtb8UCSFVDSGrd/b8T3q/8RgpGQtJt/XoICBQ5wI=", kOK},
      {"pin-sha256:" + rep('A', 43) + "==", kOK},
      {"pin-sha256:" + rep('A', 44), kPin},
      {"pin-sha256:abc+/", kOK},
      {"pin-sha256:abc", kPin},
      {"pin-sha256:abcd===", kPin},
      {"pin-sha256:ab-d", kPin},
      {"PIN-SHA256:abcd", kPin},
      {"pin-sha256:", kPin},
      {"sha1:", kPin},
      {"abcd\n", kPin},
      {" abcd", kPin},
      {"abcd:abcd", kPin},
      {rep('a', 100000), kPin},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(vesk::vpn::ValidateServerCert(c.input)), c.want) << printable(c.input);
}

TEST(Validate, FirstFailureWinsAndSecretsAreNotExamined) {
  struct VCase {
    Options o;
    std::string want;
  };
  // Options is filled by position, so reordering its fields would change what these rows test.
  // Rows that fail early also carry a bad pin, which proves the order server, username, pin.
  const std::vector<VCase> cases = {
      {{"vpn.example.com", "mario", "", "", ""}, kOK},
      {{"vpn.example.com", "mario", "pw", "123456", "sha1:abcd"}, kOK},
      {{"", "", "", "", "bad"}, kRequired},
      {{"bad_host", " bad", "", "", "bad"}, kHost},
      {{"vpn", "", "", "", "bad"}, kUserRequired},
      {{"vpn", "u\t", "", "", "bad"}, kUser},
      {{"vpn", "u", "", "", "bad"}, kPin},
      // Whatever the password and the code hold, Validate says nothing.
      {{"vpn", "u", std::string_view("\0\n\x7F", 3), "not digits at all", ""}, kOK},
      {{"vpn", "u", vesk::SecretBytes(rep('p', 10000)), vesk::SecretBytes(rep('9', 10000)), ""}, kOK},
  };
  // Only the server labels a failure, so the password and the code stay out of the output.
  for (const auto& c : cases) EXPECT_EQ(messageOf(c.o.Validate()), c.want) << printable(c.o.Server);
}

}  // namespace
