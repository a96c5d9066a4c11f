#include "base/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/paths.h"

namespace vesk::fs {

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  // "No such file or directory" reads "no such ...", an acronym stays.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error pathError(std::string_view op, const std::string& path, int e) {
  return Error(std::string(op) + " " + path + ": " + errnoText(e));
}

Status mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = paths::dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = mkdirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, e));
  }
  return {};
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace vesk::fs
