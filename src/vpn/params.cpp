#include "vpn/params.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/number.h"
#include "base/unicode.h"
#include "vpn/errors.h"

namespace vesk::vpn {

namespace {

bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isHex(char c) { return number::hexValue(c) >= 0; }
bool isBase64(char c) { return isAlnum(c) || c == '+' || c == '/'; }

// A host name label: 1 to 63 letters, digits and hyphens, neither first
// nor last a hyphen. (Written out rather than as a regular expression,
// whose construction every process start would pay for, the supervisor's
// included.)
bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || !isAlnum(l.front()) || !isAlnum(l.back())) return false;
  for (char c : l)
    if (!isAlnum(c) && c != '-') return false;
  return true;
}

// The length of the run of characters at the start of s that pass `is`.
template <class Is>
std::size_t runOf(std::string_view s, Is is) {
  std::size_t n = 0;
  while (n < s.size() && is(s[n])) ++n;
  return n;
}

// The pin forms openconnect takes: "pin-sha256:" with 4 to 43 base64
// characters and up to two "=", "sha256:" with 4 to 64 hex digits, "sha1:"
// with 4 to 40, or 4 to 40 bare hex digits.
bool validPin(std::string_view p) {
  auto hexBetween = [](std::string_view h, std::size_t lo, std::size_t hi) {
    return h.size() >= lo && h.size() <= hi && runOf(h, isHex) == h.size();
  };
  if (p.starts_with("pin-sha256:")) {
    p.remove_prefix(11);
    std::size_t b = runOf(p, isBase64);
    std::size_t eq = runOf(p.substr(b), [](char c) { return c == '='; });
    return b >= 4 && b <= 43 && eq <= 2 && b + eq == p.size();
  }
  if (p.starts_with("sha256:")) return hexBetween(p.substr(7), 4, 64);
  if (p.starts_with("sha1:")) return hexBetween(p.substr(5), 4, 40);
  return hexBetween(p, 4, 40);
}

constexpr std::size_t kMaxServer = 261;
constexpr std::size_t kMaxHost = 253;
constexpr std::size_t kMaxUser = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A dotted quad as RFC 4291 allows it inside an IPv6 address: four decimal
// numbers 0-255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parseDottedQuad(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && isDigit(s[n]) && n < 3) {
      v = v * 10 + static_cast<unsigned>(s[n] - '0');
      ++n;
    }
    if (n == 0 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// The textual forms of RFC 4291 section 2.2: eight groups of one to four
// hex digits, at most one "::" standing for one or more zero groups, and an
// optional dotted quad in place of the last two groups. No zone suffix.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<std::uint8_t, 16> ip{};
  std::size_t i = 0;  // bytes filled
  int ellipsis = -1;  // byte index where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && i < 16) {
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 5 && number::hexValue(s[n]) >= 0) {
      v = v * 16 + static_cast<unsigned>(number::hexValue(s[n]));
      ++n;
    }
    // Digits followed by a dot start the dotted quad, which must end the
    // text and fill the last four bytes.
    if (n < s.size() && s[n] == '.') {
      if (i > 12) return std::nullopt;
      auto quad = parseDottedQuad(s);
      if (!quad) return std::nullopt;
      for (std::uint8_t b : *quad) ip[i++] = b;
      s = {};
      break;
    }
    if (n == 0 || n > 4) return std::nullopt;
    ip[i++] = static_cast<std::uint8_t>(v >> 8);
    ip[i++] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':') return std::nullopt;  // "%zone" and every other stray character
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;  // a single trailing ":"
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;  // a second "::"
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;  // more than eight groups
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    std::size_t fill = 16 - i;
    for (std::size_t j = i; j-- > static_cast<std::size_t>(ellipsis);) ip[j + fill] = ip[j];
    for (std::size_t j = static_cast<std::size_t>(ellipsis); j < static_cast<std::size_t>(ellipsis) + fill; ++j)
      ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

bool isIPv4Mapped(const std::array<std::uint8_t, 16>& ip) {
  for (std::size_t k = 0; k < 10; ++k)
    if (ip[k] != 0) return false;
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

// A decimal port with an optional "+" and leading zeros; a sign "-" and
// values too large to hold are out of range like 0.
bool validPort(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty()) return false;
  unsigned long v = 0;
  for (char c : p) {
    if (!isDigit(c)) return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return false;
  }
  return v >= 1;
}

}  // namespace

Status Options::Validate() const {
  if (auto st = ValidateServer(Server); !st) return st;
  if (auto st = ValidateUsername(Username); !st) return st;
  return ValidateServerCert(ServerCert);
}

Status ValidateServer(const std::string& server) {
  std::string_view s = server;
  if (s.empty()) return fail(ErrServerRequired);
  if (s.size() > kMaxServer || s[0] == '-') return fail(ErrBadHost);

  std::string_view port;
  if (s[0] == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return fail(ErrBadHost);
    std::string_view host = s.substr(1, close - 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return fail(ErrBadHost);
    if (!rest.empty()) port = rest.substr(1);
    auto ip = parseIPv6(host);
    if (!ip || isIPv4Mapped(*ip)) return fail(ErrBadIPv6);
  } else {
    std::size_t colon = s.rfind(':');
    std::string_view host = s;
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
    }
    if (host.find(':') != std::string_view::npos) return fail(ErrNeedBrackets);
    if (!validHostName(std::string(host))) return fail(ErrBadHost);
  }

  if ((!port.empty() || s.back() == ':') && !validPort(port)) return fail(ErrBadPort);
  return {};
}

bool validHostName(const std::string& host) {
  std::string_view h = host;
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (h.empty() || h.size() > kMaxHost) return false;
  while (true) {
    std::size_t dot = h.find('.');
    std::string_view label = h.substr(0, dot);
    if (!validLabel(label)) return false;
    if (dot == std::string_view::npos) return true;
    h.remove_prefix(dot + 1);
  }
}

Status ValidateUsername(const std::string& user) {
  std::string_view u = user;
  if (u.empty()) return fail(ErrUserRequired);
  if (u.size() > kMaxUser) return fail(ErrBadUser);
  if (unicode::trimSpace(u).size() != u.size()) return fail(ErrBadUser);
  while (!u.empty()) {
    unicode::Rune r = unicode::decode(u);
    if (r.value < 0x20 || r.value == 0x7F) return fail(ErrBadUser);
    u.remove_prefix(r.size);
  }
  return {};
}

Status ValidateServerCert(const std::string& pin) {
  if (pin.empty() || validPin(pin)) return {};
  return fail(ErrBadPin);
}

}  // namespace vesk::vpn
