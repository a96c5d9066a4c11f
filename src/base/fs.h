// System-call helpers shared by the modules that touch files: errors worded
// the way users of the client see them ("open /x: permission denied").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::fs {

// The system's text for an errno value, with a lower-case first letter.
std::string errnoText(int e);
// Wrapped by every error about a path that does not exist; test with
// err.is(ErrNotExist).
inline const Error ErrNotExist = Error::sentinel("no such file or directory");
// "op path: reason".
Error pathError(std::string_view op, const std::string& path, int e);

// Creates dir and any missing parents with mode 0700; folders that already
// exist keep their mode.
Status mkdirAll(const std::string& dir);

// Writes all of data to fd, retrying short and interrupted writes; on
// failure answers the errno, else 0.
int writeAll(int fd, std::string_view data);

// The whole file, refused (EFBIG) when it holds more than limit bytes. The
// file is opened without blocking, so a FIFO put in its place cannot hang
// the caller. Errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> readFile(const std::string& path, std::size_t limit);

// The name of a temporary file beside the one it will replace:
// prefix, a random decimal number, suffix (".vpn-", ".json").
struct TempName {
  std::string_view prefix;
  std::string_view suffix;
};

// Replaces path in one step: the bytes go to a new temporary file in the
// same (existing) folder, which is given the mode, flushed to disk and
// renamed onto path; the folder is flushed after it. A reader sees the old
// or the new file, never a part; a failure leaves the old file as it was
// and removes the temporary file.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, TempName temp);

// Removes the temporary files a killed writeFileAtomic left in dir; a
// name counts only when it is exactly prefix, digits, suffix.
void removeTemporaries(const std::string& dir, TempName temp);

// Flushes the file at path and its folder to disk, so that what was read
// from it survives a crash of the machine.
Status syncToDisk(const std::string& path);

namespace testing {
// Called by writeFileAtomic at each step with the temporary file's path:
// "created", "written", "synced", "renamed". Tests set it to stop a
// process at one of those moments.
extern void (*atomicWriteStep)(std::string_view step, const std::string& tempPath);
}  // namespace testing

}  // namespace vesk::fs
