#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/fs.h"

namespace vesk {

// macOS has no pipe2: the flag is set right after, which leaves a short
// window in which a fork on another thread inherits the ends. The process
// module closes every descriptor above 2 in the child, so no child keeps one.
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return fail("pipe: " + fs::errnoText(errno));
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0)
    return fail("pipe: " + fs::errnoText(errno));
  return p;
}

// No accept4 either: the same short window as the pipe's above.
Fd acceptConnection(int listener) {
  Fd fd(::accept(listener, nullptr, nullptr));
  if (fd && ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) fd.reset();
  return fd;
}

}  // namespace vesk
