/*
 * Splits URLs as plain text and decides from the parts where a navigation goes. parseUrl is the
 * base of every decision; originOf reduces the page URL to a text that parseUrl can read again,
 * and that text is the origin handed to sameOrigin and decideNavigation. Nothing is stored between
 * calls, so each function parses its arguments afresh. A change to what parseUrl accepts therefore
 * shifts all the answers, and originOf must keep cutting the host part at the same places.
 */
#include "app/navigation.h"

#include <algorithm>

namespace vesk::app {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for empty text, so a colon with no digits after it is accepted as an absent port.
bool allDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), isDigit); }

// Bytes that cannot stand in a host name; a URL carrying one is not a URL.
bool badHostByte(char c) {
  return std::string_view(" <>\"{}|\\^`").find(c) != std::string_view::npos;
}

// Ports compare as numbers ("080" is 80); an absent port is 0. Leading
// zeros are dropped instead of converting, so no length can overflow.
std::string_view portNumber(std::string_view port) {
  while (!port.empty() && port.front() == '0') port.remove_prefix(1);
  // "0" and "000" shrink to nothing and so equal an absent port. The view still points into the
  // caller's text.
  return port;
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view url) {
  // Applies to the whole URL, path and fragment included. Without the cast, bytes above 0x7F could
  // be negative and be refused as control characters.
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return std::nullopt;
  }
  const size_t colon = url.find(':');
  // Empty text has no colon and returns before url[0] is read.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
  UrlParts parts;
  parts.scheme = std::string(url.substr(0, colon));
  for (char c : parts.scheme)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;

  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return parts;  // about:blank, mailto:x@y: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view afterHost;
  // An IPv6 address contains colons itself, so the port is looked for only after the bracket:
  // "[::1]:80" gives host "::1" and remainder ":80".
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    afterHost = authority.substr(close + 1);
    if (!afterHost.empty() && afterHost.front() != ':') return std::nullopt;
  } else {
    const size_t portColon = authority.find(':');
    host = authority.substr(0, portColon);
    afterHost = portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon);
  }
  if (std::any_of(host.begin(), host.end(), badHostByte)) return std::nullopt;
  // In both branches the remainder starts with the colon, so dropping one character leaves the
  // digits. They stay text, of any length and with leading zeros.
  if (!afterHost.empty()) {
    afterHost.remove_prefix(1);
    if (!allDigits(afterHost)) return std::nullopt;
    parts.port = std::string(afterHost);
  }
  parts.host = std::string(host);
  return parts;
}

std::string originOf(std::string_view url) {
  const auto parts = parseUrl(url);
  if (!parts) return std::string(url);
  // The host part exactly as written, brackets and port included.
  std::string_view rest = url.substr(parts->scheme.size() + 1);
  std::string_view authority;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
  }
  return parts->scheme + "://" + std::string(authority);
}

bool sameOrigin(std::string_view origin, std::string_view url) {
  const auto target = parseUrl(url);
  if (!target || target->host.empty()) return false;
  const auto own = parseUrl(origin);
  if (!own || own->host.empty()) return false;
  // Hosts and schemes are compared byte for byte, ports without leading zeros.
  return own->host == target->host && portNumber(own->port) == portNumber(target->port) &&
         own->scheme == target->scheme;
}

Navigation decideNavigation(std::string_view origin, std::optional<std::string_view> url) {
  if (!url) return Navigation::allow;
  const auto parts = parseUrl(*url);
  // Text that does not parse gets an empty scheme, which matches none of the tests below and ends
  // in cancel. The view points into parts, which must outlive it.
  const std::string_view scheme = parts ? std::string_view(parts->scheme) : std::string_view();
  if (scheme == "about") return Navigation::allow;
  // Has to precede the scheme test, or the page's own http links would be sent to the browser.
  if (sameOrigin(origin, *url)) return Navigation::allow;
  if (scheme == "http" || scheme == "https") return Navigation::openInBrowser;
  return Navigation::cancel;
}

bool newWindowOpensBrowser(std::string_view url) {
  const auto parts = parseUrl(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https");
}

}  // namespace vesk::app
