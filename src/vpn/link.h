// The probes of the tunnel interface. Each platform has one backend file
// (link_linux.cpp, link_darwin.cpp); the parsers of the macOS tools'
// outputs live in link_parse.cpp and are compiled and tested everywhere.
// Every probe is silent: a failure is an empty answer, never a message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/manager.h"

namespace vesk::vpn {

// The tunnel interface the supervisor asks openconnect to create.
inline constexpr std::string_view kTunInterface = "utun79";

// The interface's IPv4 address as text, or "" when it has none (or does
// not exist).
std::string ifaceIP(const std::string& iface);

// One sample of the interface's cumulative byte counters, taken now.
std::optional<counters> readCounters(const std::string& iface);

// The value ping's "-W" takes for a one-second wait, in the unit of the
// platform's ping (seconds for iputils, milliseconds for BSD ping).
std::string_view pingWait();

// Splits s at runs of Unicode white space; no token is empty.
std::vector<std::string_view> fields(std::string_view s);

// The address in ifconfig's output: the token after the first token that
// is exactly "inet", or "" when there is none.
std::string inetAddress(std::string_view ifconfigOutput);

// The longest line of the counter tool's output that is read.
inline constexpr std::size_t kMaxCounterLine = 64 * 1024;

// The counts of iface's link-level line ("<Link#N>" as third token) in the
// output of `netstat -ibn -I iface`. The first such line decides: numbers
// that do not parse give no sample, and so does a line longer than
// kMaxCounterLine met before it. The sample's time is the moment of the
// parse.
std::optional<counters> parseCounters(std::string_view source, std::string_view iface);

}  // namespace vesk::vpn
