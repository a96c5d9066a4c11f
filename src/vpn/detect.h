// Finding a working openconnect: the copy inside the application first,
// then the system's places. Nothing is cached; every call probes again.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vesk::vpn {

std::vector<std::string> candidates();
Result<std::string> findOpenconnect();
bool runs(const std::string& path);
std::vector<std::string> BundledFiles(const std::string& path);
bool fileExists(const std::string& path);

// The pieces the functions above are made of, so that a test can hand in
// its own executable path, candidate list or deadline.
namespace detect {

// How long a candidate may take to answer "--version".
inline constexpr std::chrono::seconds kProbeDeadline{5};

// The candidates for an executable at exe (nullopt: its path is unknown,
// so there is no copy inside the application to try).
std::vector<std::string> candidatesFor(const std::optional<std::string>& exe);
// The first entry of list that is a regular file and answers the probe,
// cleaned; the not-found error otherwise.
Result<std::string> findIn(const std::vector<std::string>& list);
bool runsWithin(const std::string& path, std::chrono::milliseconds deadline);

}  // namespace detect

}  // namespace vesk::vpn
