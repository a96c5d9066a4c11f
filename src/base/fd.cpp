/*
 * Implements the owning descriptor: opening retries when a signal interrupts it, and failures come
 * back as worded errors or plain errno values, depending on the method.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace vesk {

Result<Fd> Fd::open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(fs::pathError("open", path, errno));
  return Fd(fd);
}

void Fd::reset(int fd) {
  // A negative number means nothing is owned, so resetting an empty Fd closes nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  if (fd_ < 0) return EBADF;
  // No retry on EINTR: the descriptor is released whatever close says.
  int r = ::close(release());
  return r == 0 ? 0 : errno;
}

Status Fd::writeAll(std::string_view data) const {
  if (int e = fs::writeAll(fd_, data)) return fail("write: " + fs::errnoText(e));
  return {};
}

int Fd::readAll(std::string& out, std::size_t limit) const {
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // Checked before appending, and bytes already in out count too; a total of exactly limit
    // passes.
    if (out.size() + static_cast<std::size_t>(n) > limit) return EFBIG;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace vesk
