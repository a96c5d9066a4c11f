/*
 * Keeps a bounded, locked list of a session's output lines and works out from them, on request,
 * which server certificate was refused. add() trims and stores, refusedCert() replays the stored
 * lines from the oldest, and Manager::Log() joins both results into the view that is written as
 * JSON. No verdict is stored, so a line pushed out of the list no longer counts.
 */
#include "vpn/log.h"

#include "base/json.h"
#include "base/unicode.h"
#include "vpn/manager.h"
#include "vpn/params.h"

namespace vesk::vpn {

namespace {

// openconnect's words, as version 9 prints them:
//   Certificate from VPN server "10.200.0.1" failed verification.
//   ...
//       --servercert pin-sha256:k80+/XaP+daiotES64ZNCxH+Sht7JnDDR86D6THxObk=
// and, once a TLS connection stands (the certificate was accepted):
//   Connected to HTTPS on 10.200.0.1 with ciphersuite ...
constexpr std::string_view kCertFrom = "Certificate from VPN server \"";
constexpr std::string_view kCertFailed = "\" failed verification";
constexpr std::string_view kPinFlag = "--servercert ";
constexpr std::string_view kPinPrefix = "pin-sha256:";

}  // namespace

std::string_view cutAtCharBoundary(std::string_view s, std::size_t n) {
  // Past this check n is below s.size(), so s[n] can be read. The loop steps back while the first
  // byte cut off is a UTF-8 continuation byte: for "aé", three bytes, n = 2 becomes 1 and "a" is
  // left.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool connectionWentOn(std::string_view line) {
  return unicode::trimSpace(line).starts_with("Connected to HTTPS on ");
}

void sessionLog::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

void sessionLog::add(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = cutAtCharBoundary(line, kMaxLine);
  std::lock_guard lk(mu_);
  lines_.emplace_back(line);
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::vector<std::string> sessionLog::lines() const {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

std::optional<untrustedCert> sessionLog::refusedCert() const {
  std::lock_guard lk(mu_);
  std::optional<std::string> host;  // of the attempt under way
  std::optional<untrustedCert> found;
  for (const std::string& l : lines_) {
    std::string_view s = unicode::trimSpace(l);
    if (auto at = s.find(kCertFrom); at != std::string_view::npos) {
      std::string_view rest = s.substr(at + kCertFrom.size());
      auto end = rest.find(kCertFailed);
      // A new refusal starts over, so a pin found for an earlier attempt cannot be paired with
      // this host.
      host.reset();
      found.reset();
      if (end != std::string_view::npos && end > 0) host = std::string(rest.substr(0, end));
    } else if (s.starts_with(kPinFlag) && host) {
      std::string_view pin = unicode::trimSpace(s.substr(kPinFlag.size()));
      // Only a pin that the settings would take back as it is.
      if (pin.starts_with(kPinPrefix) && ValidateServerCert(std::string(pin)))
        found = untrustedCert{*host, std::string(pin)};
    } else if (connectionWentOn(s)) {
      host.reset();
      found.reset();
    }
  }
  return found;
}

std::string LogView::toJSON() const {
  json::Writer w;
  w.beginObject().key("lines").beginArray();
  for (const std::string& l : lines) w.string(l);
  w.endArray().key("cert");
  if (cert)
    w.beginObject().key("host").string(cert->host).key("pin").string(cert->pin).endObject();
  else
    w.null();
  w.endObject();
  return w.take();
}

LogView Manager::Log() {
  bool failed;
  {
    std::lock_guard lk(mu);
    failed = state == State::kError;
  }
  LogView v{log->lines(), std::nullopt};
  // A live session may already show a refusal in its lines; the certificate is held back until the
  // session has failed.
  if (failed) v.cert = log->refusedCert();
  return v;
}

}  // namespace vesk::vpn
