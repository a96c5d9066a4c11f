// Where the window may go: the page's own origin stays in the web view,
// web addresses go to the user's browser, everything else is refused.
// Pure text functions so that every toolkit shell shares one rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::app {

// The parts of a URL that the origin rule looks at, as the text carries
// them (no case folding, no default ports).
struct UrlParts {
  std::string scheme;
  std::string host;  // empty when the URL has no host (about:, mailto:)
  std::string port;  // the digits after the host's colon, or empty
};

// Splits a URL; nullopt when the text is not a URL (control characters,
// a missing scheme, a port that is not a number, a space in the host).
std::optional<UrlParts> parseUrl(std::string_view url);

// scheme "://" host[:port] of the page URL, the text the navigation rule
// compares against; the whole text when it does not parse.
std::string originOf(std::string_view url);

// True when url has the same scheme, host and port as origin. A URL
// without a host never matches; a missing port counts as 0, so
// "http://127.0.0.1/" is not the origin "http://127.0.0.1:80".
bool sameOrigin(std::string_view origin, std::string_view url);

enum class Navigation {
  allow,          // the web view goes there
  cancel,         // nothing happens
  openInBrowser,  // the web view stays; the URL goes to the default browser
};

// The decision for a navigation of the web view; nullopt means the
// request carries no URL at all.
Navigation decideNavigation(std::string_view origin, std::optional<std::string_view> url);

// True when a request for a new window should hand url to the default
// browser (http and https only, whatever the origin). The page never gets
// a second window either way.
bool newWindowOpensBrowser(std::string_view url);

}  // namespace vesk::app
