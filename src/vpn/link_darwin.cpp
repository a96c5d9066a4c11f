// macOS probes: ifconfig and netstat, whose outputs the parsers in
// link_parse.cpp read.
#include "base/process.h"
#include "vpn/link.h"

namespace vesk::vpn {

namespace {

// A tool that hangs must not stall the monitor for ever; these two answer
// at once when they work at all.
constexpr std::chrono::seconds kToolDeadline{5};

// The tool's standard output, or nothing when it could not run or failed.
std::optional<std::string> toolOutput(std::string program, std::vector<std::string> args) {
  process::Launch launch;
  launch.program = std::move(program);
  launch.args = std::move(args);
  launch.sinkStderr = false;
  auto out = process::run(std::move(launch), kToolDeadline);
  if (!out || out->timedOut || !out->state.success()) return std::nullopt;
  return std::move(out->output);
}

}  // namespace

std::string ifaceIP(const std::string& iface) {
  auto out = toolOutput("/sbin/ifconfig", {iface});
  return out ? inetAddress(*out) : "";
}

std::optional<counters> readCounters(const std::string& iface) {
  auto out = toolOutput("netstat", {"-ibn", "-I", iface});
  if (!out) return std::nullopt;
  return parseCounters(*out, iface);
}

std::string_view pingWait() { return "1000"; }  // BSD ping: milliseconds

}  // namespace vesk::vpn
