// Option validation on arbitrary text: it must never crash, every answer
// must be one of the fixed messages, and the bracket, host-name and pin
// rules are checked against independent references (the C library's IPv6
// parser, and hand-written matchers for the two patterns).
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "vpn/params.h"

namespace {

// The set is built on the first call and shared by every later input. A lookup compares whole
// strings byte for byte, so rewording a message in the validators without changing it here trips
// "unknown message".
const std::set<std::string>& messages() {
  static const std::set<std::string> m = {
      "the server is required",
      "the server is not a valid host name",
      "the server is not a valid IPv6 address",
      "an IPv6 server must be written in brackets, e.g. [2001:db8::1]",
      "the server's port must be a number between 1 and 65535",
      "the username is required",
      "the username is not valid",
      "the certificate pin is not in a form openconnect accepts (pin-sha256:\xE2\x80\xA6, sha256:\xE2\x80\xA6, "
      "sha1:\xE2\x80\xA6 or a hex SHA-1)",
  };
  return m;
}

// Success becomes the empty string, so outcomes can be compared as plain text; the set above
// therefore holds no empty entry.
std::string msg(const vesk::Status& st) { return st ? std::string() : st.error().message(); }

// The abort is what makes libFuzzer report the input as a crash and keep it.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Plain ASCII ranges, independent of the locale; a byte above 0x7F falls in none of them, whatever
// the sign of char.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool hex(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9'); }

// One label has 1 to 63 characters, with hyphens only inside: "a-b" passes, "-a" and "a-" do not.
// The empty test comes first because front() and back() need a character.
bool refLabel(const std::string& l) {
  if (l.empty() || l.size() > 63 || !alnum(l.front()) || !alnum(l.back())) return false;
  for (char c : l)
    if (!alnum(c) && c != '-') return false;
  return true;
}

// Works on its own copy, since one trailing dot is dropped before the length is measured: "a.b."
// is judged as "a.b", while "a.." still ends in an empty label and fails.
bool refHost(std::string h) {
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = h.find('.', start);
    // With no further dot the substring runs to the end, which is the last label. In "a..b" the
    // second round starts at 2 and finds a dot there, so the label is empty and the name is
    // refused.
    if (!refLabel(h.substr(start, dot == std::string::npos ? std::string::npos : dot - start))) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// Both bounds are inclusive and count the characters after the prefix. The subtraction wraps when
// the text is shorter than the prefix, so that case is tested before n is used.
bool allOf(const std::string& s, std::size_t from, std::size_t lo, std::size_t hi, bool (*cls)(char)) {
  std::size_t n = s.size() - from;
  if (s.size() < from || n < lo || n > hi) return false;
  for (std::size_t i = from; i < s.size(); ++i)
    if (!cls(s[i])) return false;
  return true;
}

bool b64(char c) { return alnum(c) || c == '+' || c == '/'; }

bool refPin(const std::string& p) {
  if (p.starts_with("pin-sha256:")) {
    // Strips at most two '=' and stops at 11, the length of the prefix. "pin-sha256:AAAA=="
    // shrinks from 17 to 15 characters, leaving four to check; a third '=' would stay and fail the
    // base64 test.
    std::size_t end = p.size();
    while (end > 11 && p[end - 1] == '=' && p.size() - end < 2) --end;
    std::string body = p.substr(0, end);
    return allOf(body, 11, 4, 43, b64);
  }
  if (p.starts_with("sha256:")) return allOf(p, 7, 4, 64, hex);
  if (p.starts_with("sha1:")) return allOf(p, 5, 4, 40, hex);
  // Without a known prefix the whole text must be bare hex. Empty text fails here, so the caller
  // handles an absent pin itself.
  return allOf(p, 0, 4, 40, hex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint8_t mode = in.ConsumeIntegral<std::uint8_t>();
  vesk::vpn::Options o;
  // The cap of 400 lies above the accepted lengths checked at the end (261 and 256), so overlong
  // values are tried too.
  o.Server = in.ConsumeRandomLengthString(400);
  o.Username = in.ConsumeRandomLengthString(400);
  o.ServerCert = in.ConsumeRemainingBytesAsString();
  // One bit of the input decides on the brackets, because arbitrary text would seldom have both
  // and the IPv6 branch would hardly run.
  if (mode & 1) o.Server = "[" + o.Server + "]";

  const std::string server = msg(vesk::vpn::ValidateServer(o.Server));
  const std::string user = msg(vesk::vpn::ValidateUsername(o.Username));
  const std::string pin = msg(vesk::vpn::ValidateServerCert(o.ServerCert));
  const std::string all = msg(o.Validate());

  for (const std::string* m : {&server, &user, &pin}) check(m->empty() || messages().count(*m), "unknown message");
  // Fixes the order server, username, pin: with a bad username and a bad pin, the username's
  // message must come back.
  check(all == (!server.empty() ? server : !user.empty() ? user : pin), "Validate is not the first failure");

  // Bracketed text: exactly the IPv6 addresses the C library reads, less
  // the IPv4-mapped ones.
  if (o.Server.size() >= 2 && o.Server.size() <= 261 && o.Server.front() == '[' && o.Server.back() == ']') {
    std::string host = o.Server.substr(1, o.Server.size() - 2);
    // A NUL would end c_str() early, so inet_pton would judge only the text before it; such input
    // is left out of the comparison.
    if (host.find(']') == std::string::npos && host.find('\0') == std::string::npos) {
      unsigned char ip[16];
      bool parsed = inet_pton(AF_INET6, host.c_str(), ip) == 1;
      static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      bool want = parsed && std::memcmp(ip, mapped, 12) != 0;
      check(server == (want ? "" : "the server is not a valid IPv6 address"), "IPv6 reading differs");
    }
  }

  // Equality catches a rule that is too strict as well as one too lax. The username serves as a
  // second host text, one that gets no added brackets.
  check(vesk::vpn::validHostName(o.Server) == refHost(o.Server), "host name rule differs");
  check(vesk::vpn::validHostName(o.Username) == refHost(o.Username), "host name rule differs");
  check(pin.empty() == (o.ServerCert.empty() || refPin(o.ServerCert)), "pin rule differs");

  if (user.empty()) {
    // The cast keeps bytes above 0x7F from counting as negative, so UTF-8 names do not trip the
    // control-byte check.
    for (char c : o.Username) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "control byte accepted");
    check(!o.Username.empty() && o.Username.size() <= 256, "username length");
  }
  // Holds for accepted servers only, whether bracketed or not; the empty test guards the access to
  // the first character.
  if (server.empty()) check(!o.Server.empty() && o.Server.size() <= 261 && o.Server[0] != '-', "server length");
  return 0;
}
