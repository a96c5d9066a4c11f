// The window's navigation rule on arbitrary text: the URL parser, the
// origin of the page URL and the decisions built on them. Input: the page
// URL, a NUL byte, the URL to go to (without a NUL the whole input is
// both). None may crash, and the decisions must agree with each other:
// a URL with a host is always its own origin's, the page's own origin is
// allowed, only http and https go to the browser.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/navigation.h"

namespace {

using vesk::app::Navigation;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool web(const std::optional<vesk::app::UrlParts>& p) { return p && (p->scheme == "http" || p->scheme == "https"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view page = in, target = in;
  if (auto nul = in.find('\0'); nul != std::string_view::npos) {
    page = in.substr(0, nul);
    target = in.substr(nul + 1);
  }

  for (std::string_view url : {page, target}) {
    auto parts = vesk::app::parseUrl(url);
    std::string origin = vesk::app::originOf(url);
    if (!parts) {
      check(origin == url, "the origin of a text that is no URL is the text");
      check(!vesk::app::sameOrigin(origin, url), "a text that is no URL matched an origin");
      continue;
    }
    check(origin.starts_with(parts->scheme + "://"), "the origin starts with the scheme");
    auto again = vesk::app::parseUrl(origin);
    if (parts->host.empty()) continue;
    check(again && again->scheme == parts->scheme && again->host == parts->host && again->port == parts->port,
          "the origin does not parse to the URL's scheme, host and port");
    check(vesk::app::sameOrigin(origin, url), "a URL is not of its own origin");
    check(vesk::app::decideNavigation(origin, url) == Navigation::allow, "the page's own origin is refused");
  }

  std::string origin = vesk::app::originOf(page);
  auto parts = vesk::app::parseUrl(target);
  Navigation d = vesk::app::decideNavigation(origin, target);
  if (d == Navigation::openInBrowser) check(web(parts), "only http and https go to the browser");
  if (d == Navigation::allow && vesk::app::sameOrigin(origin, target)) check(parts && !parts->host.empty(), "allowed without a host");
  if (web(parts) && !vesk::app::sameOrigin(origin, target))
    check(d == Navigation::openInBrowser, "a web link outside the page stays in the window");
  check(vesk::app::newWindowOpensBrowser(target) == web(parts), "new windows: browser for http and https only");
  check(vesk::app::decideNavigation(origin, std::nullopt) == Navigation::allow, "a request without a URL");
  return 0;
}
