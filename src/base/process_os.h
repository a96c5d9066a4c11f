// The process module's calls that differ by system: one file per system
// (process_linux.cpp, process_darwin.cpp).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vesk::process::os {

// Everything a new child needs, prepared before it exists: the child side
// only makes system calls.
struct ChildPlan {
  const char* file = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Made descriptors 0, 1 and 2 (-1: kept as they are); never 0..2 unless
  // already the target.
  int inFd = -1, outFd = -1, errFd = -1;
  // Close-on-exec; the child writes the errno of a failed start here.
  int statusFd = -1;
  int limit = 0;  // bounds the one-by-one close fallback
  bool newSession = false;
  bool ignoreSigpipe = false;
  const rlimit* fileLimit = nullptr;  // given back to the child when set
};

// Starts a child that runs plan and answers its process id, or -1 with
// errno. A failure to start the program reaches the caller as its errno
// through the status pipe. Signal dispositions are reset to their
// defaults in the child and its signal mask is emptied.
pid_t startChild(const ChildPlan& plan);

// The processes of the session `sid` and their descendants, with their
// command lines (argument vectors), as far as this process can see them.
struct Member {
  pid_t pid = -1;
  std::vector<std::string> argv;
};
std::vector<Member> sessionMembers(pid_t sid);

}  // namespace vesk::process::os
