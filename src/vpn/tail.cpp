// Placeholder until the failure reasons land.
#include "vpn/tail.h"

#include <cstdio>

namespace vesk::vpn {
void tailWriter::Write(std::string_view p) { std::fwrite(p.data(), 1, p.size(), stderr); }
std::string tailWriter::reason() { return {}; }
}  // namespace vesk::vpn
