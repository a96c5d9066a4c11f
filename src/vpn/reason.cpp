#include "vpn/reason.h"

#include <array>
#include <initializer_list>

namespace vesk::vpn {

namespace {

struct Sign {
  std::string_view code;
  std::initializer_list<std::string_view> words;
};

// Words of openconnect and sudo that tell a failure apart; the first row
// with a match wins. openconnect's most telling line is not always the one
// that says what the user can do about it, so every kept line counts.
const std::array<Sign, 10> kSigns = {{
    {"cert_changed", {"fingerprint(s) specified via --servercert match"}},
    // How a session that was up ends while openconnect makes its connection
    // again; each ending also prints "Reconnect failed", so that comes last.
    {"reconnect_address", {"Reconnect gave different"}},
    {"cookie_rejected", {"Cookie was rejected by server", "Cookie is no longer valid"}},
    {"server_ended", {"Session terminated by server"}},
    {"reconnect_timeout", {"CSTP reconnect failed", "Reconnect failed"}},
    {"elevation_refused", {"sudo: ", "incorrect password attempt"}},
    {"tun_failed", {"Failed to open tun device", "Failed to bind local tun device", "/dev/net/tun"}},
    {"login_failed", {"Login failed", "Authentication failed"}},
    {"unknown_host", {"getaddrinfo failed", "Failed to resolve host", "Unknown host", "Name or service not known"}},
    {"unreachable",
     {"Failed to connect to host", "Connection refused", "No route to host", "Network is unreachable",
      "Connection timed out"}},
}};

bool says(std::string_view line, const Sign& s) {
  for (std::string_view w : s.words)
    if (line.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string_view failureCode(std::string_view failure, const std::deque<std::string>& lines) {
  for (const Sign& s : kSigns) {
    if (says(failure, s)) return s.code;
    for (const auto& l : lines)
      if (says(l, s)) return s.code;
  }
  return "session_failed";
}

}  // namespace vesk::vpn
