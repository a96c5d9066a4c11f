/*
 * Starts a child with fork and execve from a plan prepared beforehand. The child resets its
 * signals, moves its descriptors onto 0 to 2, closes the others and execs. If a move or the exec
 * fails, it writes errno to the status descriptor and exits.
 */
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "base/process_os.h"

namespace vesk::process::os {

namespace {

// Closes every descriptor from `lowest` up except `keep`. Async-signal-safe.
void closeFromExcept(int lowest, int keep, int limit) {
  for (int fd = lowest; fd < limit; ++fd)
    if (fd != keep) close(fd);
}

}  // namespace

pid_t startChild(const ChildPlan& p) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: async-signal-safe calls only.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  // An ignored signal stays ignored across exec, so the defaults are set explicitly.
  sa.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    sigaction(s, &sa, nullptr);
  }
  if (p.ignoreSigpipe) {
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (p.newSession) setsid();
  auto moveTo = [](int fd, int target) {
    if (fd < 0) return true;
    // dup2 onto the same number changes nothing and would leave close-on-exec set, so the flag is
    // cleared instead.
    if (fd == target) return fcntl(target, F_SETFD, 0) == 0;
    return dup2(fd, target) >= 0;
  };
  if (moveTo(p.inFd, 0) && moveTo(p.outFd, 1) && moveTo(p.errFd, 2)) {
    closeFromExcept(3, p.statusFd, p.limit);
    if (p.fileLimit) setrlimit(RLIMIT_NOFILE, p.fileLimit);
    execve(p.file, p.argv, p.envp);
  }
  int e = errno;
  while (write(p.statusFd, &e, sizeof e) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Not listed here: signalSession falls back to the process group.
std::vector<Member> sessionMembers(pid_t) { return {}; }

}  // namespace vesk::process::os
