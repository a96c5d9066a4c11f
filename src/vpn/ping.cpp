#include "vpn/ping.h"

#include <charconv>
#include <cmath>

#include "base/process.h"
#include "base/unicode.h"
#include "vpn/link.h"

namespace vesk::vpn {

std::string pingTarget(std::string_view server) {
  std::string_view host = unicode::trimSpace(server);
  // A colon after every "]" starts the port; one inside brackets belongs
  // to an IPv6 address.
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && colon > 0 && host.substr(colon).find(']') == std::string_view::npos)
    host = host.substr(0, colon);
  // No ping resolves "[2001:db8::1]": the brackets only separate the
  // address from the port in the server text.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::optional<double> parsePingTime(std::string_view output) {
  constexpr std::string_view kTime = "time=";
  auto at = output.find(kTime);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kTime.size());
  auto end = rest.find_first_of(" \t");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view num = unicode::trimSpace(rest.substr(0, end));
  double v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // A time that is not a finite number is no measurement (and could not be
  // written into the status JSON).
  if (num.empty() || ec != std::errc() || ptr != num.data() + num.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double pingHost(const std::string& server) {
  std::string host = pingTarget(server);
  if (host.empty()) return 0;
  process::Launch launch;
  launch.program = "ping";
  // "--" keeps any host text from being read as one of ping's options.
  launch.args = {"-n", "-c", "1", "-W", std::string(pingWait()), "--", host};
  launch.sinkStderr = false;
  auto out = process::run(std::move(launch), kPingDeadline);
  if (!out || out->timedOut || !out->state.success()) return 0;
  return parsePingTime(out->output).value_or(0);
}

}  // namespace vesk::vpn
