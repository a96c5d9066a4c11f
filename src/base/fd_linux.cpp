/*
 * Makes pipes and accepts connections with close-on-exec set in the same system call, leaving no
 * gap for a concurrent fork.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/fs.h"

namespace vesk {

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + fs::errnoText(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Fd acceptConnection(int listener) { return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }

}  // namespace vesk
