// The process module's calls that differ by system: one file per system
// (process_linux.cpp, process_darwin.cpp).
#pragma once

namespace vesk::process::os {

// In a forked child: closes every descriptor from `lowest` up except
// `keep`; `limit` (read before fork) bounds the one-by-one fallback.
// Async-signal-safe.
void closeFromExcept(int lowest, int keep, int limit);

}  // namespace vesk::process::os
