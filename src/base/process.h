// Child processes. Every descriptor the client opens is close-on-exec and
// a child inherits only fds 0-2, so a dead child can never hold one of our
// pipes open. Children start with default signal dispositions and an empty
// signal mask, whatever the parent has set up for itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vesk::process {

// The descriptor types live in base/fd.h; these names stay for the
// modules that reach them through the process module.
using Fd = vesk::Fd;
using Pipe = vesk::Pipe;
using vesk::makePipe;

// Raises this process's descriptor soft limit to its hard limit: the client
// holds a socket per connection. Children started afterwards get back the
// limit the process started with, which is what programs expect.
void raiseFileLimit();

// How a process ended.
struct ExitState {
  bool exited = false;  // ended through exit; otherwise by a signal
  int code = 0;         // exit status when exited
  int signal = 0;       // the signal otherwise
  bool success() const { return exited && code == 0; }
  // "exit status 1", "signal: killed", "signal: interrupt", ...
  std::string text() const;
};

struct Launch {
  // The program: a path, or a bare name looked up in this process's PATH.
  std::string program;
  // Arguments after argv[0]; argv[0] is the program as given.
  std::vector<std::string> args;
  // The exact environment; unset inherits this process's.
  std::optional<std::vector<std::string>> env;
  // Appended to the environment; an entry wins over an earlier one of the
  // same name.
  std::vector<std::string> extraEnv;

  enum class Input { Null, Inherit, Fd };
  Input input = Input::Null;
  int inputFd = -1;  // with Input::Fd: becomes the child's fd 0

  enum class Output { Null, Inherit, Sink };
  // With Output::Sink, stdout and stderr share one pipe whose bytes are
  // handed to sink from a thread of its own, in order.
  Output output = Output::Null;
  std::function<void(std::string_view)> sink;
  // With Output::Sink: false sends stderr to /dev/null, so only standard
  // output reaches the sink (for tools whose standard output is parsed).
  bool sinkStderr = true;

  bool newSession = false;     // setsid(): its own session and process group
  bool ignoreSigpipe = false;  // start with SIGPIPE ignored
};

class Child {
 public:
  static Result<std::unique_ptr<Child>> start(Launch launch);
  // Never blocks: the threads of a child still running are handed to the
  // background list (see joinBackground) and reap it there.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Blocks until the child has ended and all it wrote before it ended has
  // reached the sink; a process it left behind that still holds the output
  // pipe (an orphaned dialog) is not waited for. Callable from several
  // threads; all see the same state.
  ExitState wait();
  // Like wait(), but gives up after the timeout and answers nothing.
  std::optional<ExitState> waitFor(std::chrono::milliseconds timeout);
  // Sends a signal unless the child has already been reaped, so a reused
  // process id is never hit.
  Status signal(int sig);
  // For a child started with newSession: sends sig to every process of its
  // session and process group and to their descendants, while the child
  // itself is not yet reaped. Processes this one may not signal are passed
  // over.
  Status signalSession(int sig);
  // The argument vectors of those processes.
  std::vector<std::vector<std::string>> sessionCommands() const;

  struct Shared;

 private:
  Child() = default;

  void joinReaper();

  pid_t pid_ = -1;
  std::shared_ptr<Shared> shared_;
  // Waits for the child, joins the output copier and settles the state.
  std::thread reaper_;
  std::once_flag joined_;
};

// Runs a program to its end with stdin from /dev/null and the merged
// output collected (standard output alone when launch.sinkStderr is false);
// after the timeout it is killed with SIGKILL.
struct Output {
  ExitState state;
  std::string output;
  bool timedOut = false;
};
// Lets another thread end the runs made with it: cancel() kills the child
// of a run under way, and every later run's child as soon as it starts.
class Cancel {
 public:
  void cancel();

 private:
  friend Result<Output> run(Launch, std::chrono::milliseconds, Cancel*);
  std::mutex mu_;
  Child* child_ = nullptr;
  bool cancelled_ = false;
};
Result<Output> run(Launch launch, std::chrono::milliseconds timeout, Cancel* cancel = nullptr);

// Joins the threads of every child whose Child was destroyed while it
// still ran, waiting for those children to end. The desktop role calls it
// on its way out, so it ends with no thread left running.
void joinBackground();
// How many such threads are not yet joined (tests).
std::size_t backgroundCount();

// Looks a bare program name up in PATH; a name with a slash is returned
// as it is.
Result<std::string> lookPath(const std::string& name);

}  // namespace vesk::process
