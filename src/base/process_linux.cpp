#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/process_os.h"

namespace vesk::process::os {

namespace {

// The kernel's own sigaction record (rt_sigaction takes no libc one).
struct kernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// The child side. It shares the parent's memory until it execs (the
// parent's thread waits meanwhile), so it makes raw system calls only:
// no libc state, no sanitizer interceptor that keeps books in memory the
// parent still owns. Every signal is blocked when it starts.
__attribute__((no_sanitize("address", "thread", "undefined"))) int childMain(void* arg) {
  const ChildPlan& p = *static_cast<const ChildPlan*>(arg);
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    kernelSigaction ka{};
    // The C library's own two (32, 33) too: nothing sends them to this new
    // process, and the program it runs starts with every one at default.
    ka.handler = sig == SIGPIPE && p.ignoreSigpipe ? SIG_IGN : SIG_DFL;
    syscall(SYS_rt_sigaction, sig, &ka, nullptr, sizeof(unsigned long));
  }
  unsigned long none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (p.newSession) syscall(SYS_setsid);
  bool moved = true;
  const int from[3] = {p.inFd, p.outFd, p.errFd};
  for (int target = 0; target < 3 && moved; ++target) {
    int fd = from[target];
    if (fd < 0) continue;
    moved = fd == target ? syscall(SYS_fcntl, fd, F_SETFD, 0) == 0 : syscall(SYS_dup3, fd, target, 0) >= 0;
  }
  long err = 0;
  if (moved) {
    auto closeRun = [&p](unsigned first, unsigned last) {
      if (first > last) return;
      if (syscall(SYS_close_range, first, last, 0) == 0) return;
      for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(p.limit); ++fd) syscall(SYS_close, fd);
    };
    if (p.statusFd < 3) {
      closeRun(3, ~0U);
    } else {
      closeRun(3, static_cast<unsigned>(p.statusFd) - 1);
      closeRun(static_cast<unsigned>(p.statusFd) + 1, ~0U);
    }
    if (p.fileLimit) syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, p.fileLimit, nullptr);
    syscall(SYS_execve, p.file, p.argv, p.envp);
  }
  // syscall() reports through errno, which is the waiting parent thread's:
  // read it at once and hand it over through the pipe.
  err = errno;
  int e = static_cast<int>(err);
  while (syscall(SYS_write, p.statusFd, &e, sizeof e) < 0 && errno == EINTR) {
  }
  syscall(SYS_exit_group, 127);
  return 127;
}

}  // namespace

pid_t startChild(const ChildPlan& plan) {
  // The child runs on a stack of its own, in the parent's memory, with the
  // parent's thread held until it has exec'd: no copy of the address space
  // and no copy-on-write faults after it, which a fork of a client with a
  // few threads and megabytes of heap costs on every start.
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot follow a child that runs in this process's
  // memory (it takes the child's steps for the waiting thread's and reports
  // races on the locks around it): under it the child is a forked copy that
  // runs the same steps.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) childMain(const_cast<ChildPlan*>(&plan));
  int e = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return pid;
#else
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // Blocked from before the child exists until its own dispositions are
  // set, so that no handler of this process ever runs in it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = clone(childMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                    const_cast<ChildPlan*>(&plan));
  int e = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, kStack);
  errno = e;
  return pid;
#endif
}

std::vector<Member> sessionMembers(pid_t sid) {
  struct seen {
    pid_t pid, ppid;
    long session;
    std::filesystem::path dir;
  };
  std::vector<seen> all;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream statFile(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    // pid (comm) state ppid pgrp session ...: the name may hold anything,
    // so the fields are counted from its closing parenthesis.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    long fields[4] = {0, -1, -1, -1};
    const char* f = stat.c_str() + close + 1;
    for (int field = 0; *f && field < 4; ++field) {
      while (*f == ' ') ++f;
      if (field > 0) fields[field] = std::strtol(f, nullptr, 10);
      while (*f && *f != ' ') ++f;
    }
    all.push_back({static_cast<pid_t>(std::atol(name.c_str())), static_cast<pid_t>(fields[1]), fields[3], it->path()});
  }
  // The session's members, and what they started that left the session
  // (sudo runs its command in a session of its own on a terminal it makes).
  std::vector<pid_t> keep = {sid};
  for (const auto& p : all)
    if (p.session == sid && p.pid != sid) keep.push_back(p.pid);
  for (std::size_t at = 0; at < keep.size(); ++at)
    for (const auto& p : all)
      if (p.ppid == keep[at] && std::find(keep.begin(), keep.end(), p.pid) == keep.end()) keep.push_back(p.pid);
  std::vector<Member> out;
  for (const auto& p : all) {
    if (std::find(keep.begin(), keep.end(), p.pid) == keep.end()) continue;
    Member m;
    m.pid = p.pid;
    std::ifstream cmdFile(p.dir / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cmdFile)), {});
    for (std::size_t at = 0; at < cmd.size();) {
      auto nul = cmd.find('\0', at);
      if (nul == std::string::npos) nul = cmd.size();
      m.argv.push_back(cmd.substr(at, nul - at));
      at = nul + 1;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vesk::process::os
