// The hidden supervisor role: runs openconnect as root with the
// credentials from standard input and stops it when that input ends.
#pragma once

#include <string>
#include <vector>

namespace vesk::app {

// Takes the arguments after "__oc-run"; returns the process exit status.
int runOcSupervisor(const std::vector<std::string>& args);

}  // namespace vesk::app
