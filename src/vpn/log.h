// The session log: what the session child (the supervisor and openconnect
// under it) printed, kept for the page's log view, and the certificate that
// openconnect refused to trust, read from those lines.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::vpn {

// A server certificate that openconnect could not verify, with the pin it
// named for trusting that server in future.
struct untrustedCert {
  std::string host;
  std::string pin;  // "pin-sha256:" and the key's digest
};

class sessionLog {
 public:
  // Lines at most; only the newest survive, so a tunnel that runs for
  // days holds a bounded amount.
  static constexpr std::size_t kMaxLines = 1000;
  // Bytes of one line at most; the rest of a longer line is dropped.
  static constexpr std::size_t kMaxLine = 4096;

  // Empties the log; a new session starts with nothing of the last one.
  void clear();
  // Appends one line as printed, without its line break (a trailing
  // carriage return goes too); cut to kMaxLine at a character boundary.
  void add(std::string_view line);
  // The kept lines, oldest first.
  std::vector<std::string> lines() const;
  // The certificate of the last attempt that stopped at the certificate
  // check because no pin vouched for it, or none: when openconnect named no
  // pin, or the connection went on after it.
  std::optional<untrustedCert> refusedCert() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// What GET /api/log answers: the lines, and the certificate only when the
// last session ended in an error because of it.
struct LogView {
  std::vector<std::string> lines;
  std::optional<untrustedCert> cert;

  // {"lines":[...],"cert":null} or {"lines":[...],"cert":{"host":...,"pin":...}}
  std::string toJSON() const;
};

// Whether openconnect reports a TLS connection to the server standing: the
// certificate was accepted and the server was reached.
bool connectionWentOn(std::string_view line);

// The head of s that fits in n bytes without splitting a UTF-8 character.
std::string_view cutAtCharBoundary(std::string_view s, std::size_t n);

}  // namespace vesk::vpn
