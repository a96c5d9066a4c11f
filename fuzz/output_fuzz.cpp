// The parsers of outside programs' output: openconnect's lines through the
// failure-reason tail, and the address, counter and ping outputs. Each must
// take any bytes without crashing, and the tail must keep its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vpn/link.h"
#include "vpn/ping.h"
#include "vpn/tail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  vesk::vpn::tailWriter tail;
  // Feed in uneven chunks so lines split across writes are exercised.
  for (std::size_t at = 0, step = 1; at < in.size(); at += step, step = step * 3 % 17 + 1)
    tail.Write(in.substr(at, step));
  std::string why = tail.reason();
  if (tail.lines().size() > vesk::vpn::tailWriter::kMaxLines) __builtin_trap();
  if (why != tail.reason()) __builtin_trap();

  (void)vesk::vpn::inetAddress(in);
  (void)vesk::vpn::parseCounters(in, "utun79");
  (void)vesk::vpn::pingTarget(in);
  (void)vesk::vpn::parsePingTime(in);
  return 0;
}
