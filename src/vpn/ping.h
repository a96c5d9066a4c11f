// The round-trip time to the VPN server, measured with one ping.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::vpn {

// How long one latency probe may take before ping is killed.
inline constexpr std::chrono::seconds kPingDeadline{2};

// The host to ping for a saved server text: trimmed, without its port, and
// an IPv6 address without its brackets. "" when nothing is left.
std::string pingTarget(std::string_view server);

// The round-trip time in milliseconds from ping's output: the number after
// "time=" up to the next space or tab.
std::optional<double> parsePingTime(std::string_view output);

// Milliseconds to the server, or 0 when none was measured.
double pingHost(const std::string& server);

}  // namespace vesk::vpn
