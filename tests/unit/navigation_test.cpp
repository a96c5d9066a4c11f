/*
 * Checks the rules that keep the application window on its own page and send other web addresses
 * to the browser. originOf reduces a page address to scheme, host and port, sameOrigin compares
 * such an origin with an address, and decideNavigation turns the outcome into allow, openInBrowser
 * or cancel. New windows have a simpler rule of their own, newWindowOpensBrowser. The functions
 * are tested with plain strings, so no window is needed.
 */
#include "app/navigation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vesk::app::decideNavigation;
using vesk::app::Navigation;
using vesk::app::newWindowOpensBrowser;
using vesk::app::originOf;
using vesk::app::sameOrigin;

constexpr const char* kOrigin = "http://127.0.0.1:41234";

// User name and password are left out of the origin, as are path, query and fragment. A port that
// is not a number, a blank in the host or a control character makes the text no URL, and it comes
// back unchanged.
TEST(Navigation, OriginOfPageUrl) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:41234/?token=abc", "http://127.0.0.1:41234"},
      {"http://127.0.0.1:41234", "http://127.0.0.1:41234"},
      {"https://user:pw@example.com:8443/a#frag", "https://example.com:8443"},
      {"http://[::1]:9/x", "http://[::1]:9"},
      {"HTTP://Host:1/", "HTTP://Host:1"},  // as written, not normalised
      // Not URLs: the whole text stands in for the origin.
      {"", ""},
      {"no scheme here", "no scheme here"},
      {"http://127.0.0.1:port/", "http://127.0.0.1:port/"},
      {"http://a b/", "http://a b/"},
      {"http://h/\x01", "http://h/\x01"},
      {"://h/", "://h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(originOf(c.url), c.origin) << c.url;
}

// Scheme and host are compared as text and the port as a number, with a missing port read as 0. So
// ":041234" equals ":41234" and ":0" equals no port, but ":80" does not, although it is the usual
// port for http. Without a host nothing matches, not even "about:blank" with itself.
TEST(Navigation, SameOriginTable) {
  struct Case {
    const char* origin;
    const char* url;
    bool same;
  } cases[] = {
      {kOrigin, "http://127.0.0.1:41234/", true},
      {kOrigin, "http://127.0.0.1:41234/other/path?q=1#f", true},
      {kOrigin, "http://127.0.0.1:041234/", true},  // ports compare as numbers
      {kOrigin, "http://u@127.0.0.1:41234/", true},
      {kOrigin, "http://127.0.0.1:41235/", false},  // other port
      {kOrigin, "http://127.0.0.1/", false},        // no port counts as 0
      {"http://127.0.0.1", "http://127.0.0.1/", true},
      {"http://127.0.0.1:80", "http://127.0.0.1/", false},  // no default ports
      {"http://127.0.0.1:0", "http://127.0.0.1/", true},
      {kOrigin, "https://127.0.0.1:41234/", false},  // other scheme
      {kOrigin, "HTTP://127.0.0.1:41234/", false},   // exact scheme text
      {kOrigin, "http://localhost:41234/", false},   // exact host text
      {kOrigin, "about:blank", false},               // no host
      {kOrigin, "mailto:a@127.0.0.1", false},
      {kOrigin, "file:///etc/passwd", false},
      {kOrigin, "", false},
      {"not a url", "http://127.0.0.1:41234/", false},  // origin without a host
      {"about:blank", "about:blank", false},
      {"http://[::1]:5", "http://[::1]:5/x", true},
      {"http://[::1]:5", "http://[::1]:6/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(c.origin, c.url), c.same) << c.origin << " vs " << c.url;
}

// The about: scheme and the window's own origin are allowed, other http and https addresses go to
// the browser, and the rest is cancelled. "http:example.com" has no host and so cannot share the
// origin, but its scheme still sends it to the browser.
TEST(Navigation, DecisionTable) {
  struct Case {
    std::optional<const char*> url;
    Navigation decision;
  } cases[] = {
      {std::nullopt, Navigation::allow},  // no URL at all
      {"about:blank", Navigation::allow},
      {"about:srcdoc", Navigation::allow},
      {"http://127.0.0.1:41234/?token=t", Navigation::allow},
      {"http://127.0.0.1:41234/second?x=1", Navigation::allow},
      {"http://127.0.0.1:41235/", Navigation::openInBrowser},  // same host, other port
      {"http://127.0.0.1/", Navigation::openInBrowser},        // no port counts as 0
      {"https://127.0.0.1:41234/", Navigation::openInBrowser},
      {"https://example.com/docs", Navigation::openInBrowser},
      {"http:example.com", Navigation::openInBrowser},
      {"mailto:someone@example.com", Navigation::cancel},
      {"file:///etc/passwd", Navigation::cancel},
      {"data:text/html,<p>x", Navigation::cancel},
      {"javascript:alert(1)", Navigation::cancel},
      {"ABOUT:blank", Navigation::cancel},  // scheme comparison is exact
      {"HTTPS://example.com/", Navigation::cancel},
      {"", Navigation::cancel},
      {"http://bad host/", Navigation::cancel},  // not a URL
  };
  for (const auto& c : cases) {
    // Keeps a missing URL apart from an empty one: the first is allowed and the second cancelled.
    const auto url = c.url ? std::optional<std::string_view>(*c.url) : std::nullopt;
    EXPECT_EQ(decideNavigation(kOrigin, url), c.decision) << (c.url ? *c.url : "(none)");
  }
}

// Only the scheme matters in these cases, so the window's own address goes to the browser as well.
// An about:blank that decideNavigation would allow opens nothing there.
TEST(Navigation, NewWindowsOpenOnlyWebAddresses) {
  struct Case {
    const char* url;
    bool browser;
  } cases[] = {
      {"http://127.0.0.1:41234/own-origin", true},  // no origin test for new windows
      {"https://example.com/", true},
      {"about:blank", false},
      {"mailto:a@b", false},
      {"file:///tmp/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newWindowOpensBrowser(c.url), c.browser) << c.url;
}

}  // namespace
