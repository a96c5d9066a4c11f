// System-call helpers shared by the modules that touch files: errors worded
// the way users of the client see them ("open /x: permission denied").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::fs {

// The system's text for an errno value, with a lower-case first letter.
std::string errnoText(int e);
// "op path: reason".
Error pathError(std::string_view op, const std::string& path, int e);

// Creates dir and any missing parents with mode 0700; folders that already
// exist keep their mode.
Status mkdirAll(const std::string& dir);

// Writes all of data to fd, retrying short and interrupted writes; on
// failure answers the errno, else 0.
int writeAll(int fd, std::string_view data);

}  // namespace vesk::fs
