// The code a failed session's status carries, from what its child printed.
#include "vpn/reason.h"

#include <gtest/gtest.h>

namespace vesk::vpn {
namespace {

// Feeds failureCode a table of failure texts, each paired with the last lines a session printed,
// and compares the short code it returns with the expected one. The table covers telling lines
// that come before the ending, a failure text with no lines beside it, and input that matches
// nothing, which must fall back to session_failed.
TEST(Reason, FailureCodeFromTheSessionsLastLines) {
  // Kept as a string so that the first row can append it to the fingerprint line, which must give
  // cert_changed with a whole pin in it.
  const std::string pin = "pin-sha256:k80+/XaP+daiotES64ZNCxH+Sht7JnDDR86D6THxObk=";
  struct Case {
    const char* name;
    // Where a row has lines, this repeats one of them, except in "nothing tells", whose text
    // appears in no line.
    std::string failure;
    // In the order printed. An empty deque is valid input: "Login failed." alone still gives
    // login_failed.
    std::deque<std::string> lines;
    std::string_view code;
  } cases[] = {
      {"the saved pin no longer matches", "Server certificate verify failed: signer not found",
       {"Server certificate verify failed: signer not found",
        "None of the 1 fingerprint(s) specified via --servercert match server's certificate: " + pin},
       "cert_changed"},
      {"wrong password or code", "Login failed.", {"Login failed.", "Failed to complete authentication"}, "login_failed"},
      // openconnect's telling line is not the one it ends with.
      {"unknown host", "Failed to complete authentication",
       {"getaddrinfo failed for host 'no-such-host.invalid': Name or service not known",
        "Failed to complete authentication"},
       "unknown_host"},
      {"server unreachable", "Failed to connect to host 10.200.0.1",
       {"Failed to connect to 10.200.0.1:4444: Connection refused", "Failed to connect to host 10.200.0.1"},
       "unreachable"},
      {"sudo cancelled", "sudo: a password is required", {"sudo: a password is required"}, "elevation_refused"},
      {"sudo refused", "sudo: 3 incorrect password attempts", {"Sorry, try again.", "sudo: 3 incorrect password attempts"},
       "elevation_refused"},
      {"no tun device", "Failed to open tun device: No such file or directory",
       {"Failed to open tun device: No such file or directory"}, "tun_failed"},
      {"no right to the tun device", "Failed to bind local tun device (TUNSETIFF): Operation not permitted",
       {"Failed to bind local tun device (TUNSETIFF): Operation not permitted"}, "tun_failed"},
      // Every ending of a reconnect also prints "Reconnect failed".
      {"the server restarted", "Cookie was rejected by server; exiting.",
       {"Cookie is no longer valid, ending session", "Reconnect failed", "Cookie was rejected by server; exiting."},
       "cookie_rejected"},
      {"reconnecting timed out past refused attempts", "CSTP reconnect failed; exiting.",
       {"Failed to reconnect to host 10.200.0.1: Connection refused", "Reconnect failed",
        "CSTP reconnect failed; exiting."},
       "reconnect_timeout"},
      {"another address on reconnect", "Reconnect gave different Legacy IP address (10.201.0.9 != 10.201.0.50)",
       {"Reconnect gave different Legacy IP address (10.201.0.9 != 10.201.0.50)", "Reconnect failed"},
       "reconnect_address"},
      {"the server ended the session", "Session terminated by server; exiting.",
       {"Session terminated by server; exiting."}, "server_ended"},
      {"the failure alone tells", "Login failed.", {}, "login_failed"},
      {"nothing tells", "connection closed by the server", {"Connected as 10.201.0.9"}, "session_failed"},
      {"nothing at all", "", {}, "session_failed"},
  };
  // "Connection refused" gives unreachable on a first connect, but the reconnect row holding the
  // same words must give reconnect_timeout, so the ending outranks an earlier refused attempt.
  // EXPECT_EQ lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(failureCode(c.failure, c.lines), c.code) << c.name;
}

}  // namespace
}  // namespace vesk::vpn
