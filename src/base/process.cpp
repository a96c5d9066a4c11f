#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/fs.h"
#include "base/process_os.h"

extern char** environ;

namespace vesk::process {

using fs::errnoText;

namespace {

// The descriptor limit the process started with, given back to children:
// the client raises its own for the API's connections only.
rlimit startFileLimit{};
bool fileLimitRaised = false;

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGILL: return "illegal instruction";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    case SIGALRM: return "alarm clock";
    default: return "signal " + std::to_string(sig);
  }
}

// name=value entries; a later entry replaces an earlier one of the same name.
std::vector<std::string> dedupEnv(std::vector<std::string> env) {
  std::vector<std::string> out;
  for (auto& e : env) {
    std::string_view name(e);
    name = name.substr(0, name.find('='));
    bool replaced = false;
    for (auto& o : out) {
      if (std::string_view(o).substr(0, o.find('=')) == name) {
        o = e;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  startFileLimit = rl;
  fileLimitRaised = true;
}

std::string ExitState::text() const {
  if (exited) return "exit status " + std::to_string(code);
  return "signal: " + signalName(signal);
}

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "";
  while (true) {
    std::size_t colon = p.find(':');
    std::string dir(p.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) break;
    p.remove_prefix(colon + 1);
  }
  return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

struct Child::Shared {
  pid_t pid = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
  bool done = false;
  ExitState state;
};

namespace {

// The reapers of children whose Child went away while they still ran.
struct Background {
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<Child::Shared>, std::thread>> reapers;

  static bool done(Child::Shared& sh) {
    std::lock_guard lk(sh.mu);
    return sh.done;
  }
  // Joins the reapers that are done; each is past its last step.
  void prune() {
    std::erase_if(reapers, [](auto& r) {
      if (!done(*r.first)) return false;
      r.second.join();
      return true;
    });
  }
  // Joins what is done and lets the rest go.
  void release() {
    std::lock_guard lk(mu);
    for (auto& r : reapers) {
      if (done(*r.first)) r.second.join();
      else r.second.detach();
    }
    reapers.clear();
  }
};

// Never destroyed: a thread may still drop the last Child while the
// process exits.
Background& background() {
  static Background* b = new Background;
  return *b;
}

// A process that exits without joinBackground() (a test, the supervisor)
// joins the reapers that are done and lets the rest go: waiting for a
// child that still runs would hold up the exit.
struct ReleaseAtExit {
  ~ReleaseAtExit() { background().release(); }
} releaseAtExit;

// Where a descriptor the child moves onto 0, 1 or 2 must not sit: in
// another of those three, or an earlier dup2 overwrites it (a parent
// started with them closed gets its pipes there). Such a descriptor is
// copied above 2 first; the copy is closed when the start is over.
Result<int> aboveStdio(int fd, int target, std::vector<Fd>& copies) {
  if (fd < 0 || fd > 2 || fd == target) return fd;
  int c = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (c < 0) return fail("fork/exec: " + errnoText(errno));
  copies.emplace_back(c);
  return c;
}

int descriptorLimit() {
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  return static_cast<int>(max);
}

// Kills a child the parent gives up on and reaps it.
void abandon(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::unique_ptr<Child>> Child::start(Launch launch) {
  auto path = lookPath(launch.program);
  if (!path) return fail(path.error());

  std::vector<std::string> env;
  if (launch.env) {
    env = *launch.env;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  if (!launch.extraEnv.empty()) {
    env.insert(env.end(), launch.extraEnv.begin(), launch.extraEnv.end());
    env = dedupEnv(std::move(env));
  }

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.push_back(launch.program.data());
  for (auto& a : launch.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd nullIn, nullOut;
  if (launch.input == Launch::Input::Null) {
    nullIn.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!nullIn) return fail("open /dev/null: " + errnoText(errno));
  }
  std::optional<Pipe> out;
  if (launch.output == Launch::Output::Sink) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    out = std::move(*p);
  }
  if (launch.output == Launch::Output::Null || (launch.output == Launch::Output::Sink && !launch.sinkStderr)) {
    nullOut.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!nullOut) return fail("open /dev/null: " + errnoText(errno));
  }
  // Carries an exec failure's errno back; close-on-exec, so a successful
  // exec closes it and the parent reads the end of the pipe.
  auto status = makePipe();
  if (!status) return fail(status.error());

  std::vector<Fd> copies;
  // -1: the child keeps this process's descriptor as it is.
  int inFd = launch.input == Launch::Input::Fd ? launch.inputFd : launch.input == Launch::Input::Null ? nullIn.get() : -1;
  int outFd = out ? out->write.get() : launch.output == Launch::Output::Null ? nullOut.get() : -1;
  int errFd = out && !launch.sinkStderr ? nullOut.get() : outFd;
  auto in3 = aboveStdio(inFd, 0, copies);
  auto out3 = aboveStdio(outFd, 1, copies);
  auto err3 = aboveStdio(errFd, 2, copies);
  auto status3 = aboveStdio(status->write.get(), -1, copies);
  for (auto* r : {&in3, &out3, &err3, &status3})
    if (!*r) return fail(r->error());
  inFd = *in3, outFd = *out3, errFd = *err3;
  const int statusFd = *status3;
  const int limit = descriptorLimit();

  os::ChildPlan plan;
  plan.file = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.inFd = inFd;
  plan.outFd = outFd;
  plan.errFd = errFd;
  plan.statusFd = statusFd;
  plan.limit = limit;
  plan.newSession = launch.newSession;
  plan.ignoreSigpipe = launch.ignoreSigpipe;
  plan.fileLimit = fileLimitRaised ? &startFileLimit : nullptr;
  pid_t pid = os::startChild(plan);
  if (pid < 0) return fail("fork/exec " + *path + ": " + errnoText(errno));

  status->write.reset();
  copies.clear();
  int childErr = 0;
  std::size_t got = 0;
  while (got < sizeof childErr) {
    ssize_t n = read(status->read.get(), reinterpret_cast<char*>(&childErr) + got, sizeof childErr - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      abandon(pid);
      return fail("fork/exec " + *path + ": reading the start status: " + errnoText(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof childErr) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail("fork/exec " + *path + ": " + errnoText(childErr));
  }
  if (got != 0) {
    abandon(pid);
    return fail("fork/exec " + *path + ": the start status was cut short");
  }

  // From here the child runs: a failure to set up its reaping (no memory,
  // no thread) must not leave it behind unreaped.
  std::unique_ptr<Child> c;
  std::thread copier;
  try {
    c.reset(new Child());
    c->pid_ = pid;
    c->shared_ = std::make_shared<Shared>();
    c->shared_->pid = pid;
    // Closed by the reaper once the child is reaped: from then on the
    // copier takes only what is already in the pipe.
    std::optional<Pipe> reaped;
    if (out) {
      out->write.reset();
      auto p = makePipe();
      if (!p) throw std::runtime_error(p.error().message());
      reaped = std::move(*p);
      copier = std::thread([fd = std::move(out->read), done = std::move(reaped->read), sink = std::move(launch.sink)]() {
        char buf[4096];
        auto copy = [&] {
          ssize_t r;
          do r = read(fd.get(), buf, sizeof buf);
          while (r < 0 && errno == EINTR);
          if (r > 0 && sink) sink(std::string_view(buf, static_cast<std::size_t>(r)));
          return r > 0;
        };
        bool childGone = false;
        while (true) {
          pollfd p[2] = {{fd.get(), POLLIN, 0}, {done.get(), POLLIN, 0}};
          // Once the child is gone everything it wrote is in the pipe: what
          // is readable now is the rest, and a process it left behind may
          // hold the pipe open for ever.
          int n = poll(p, childGone ? 1 : 2, childGone ? 0 : -1);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) break;
          if (p[0].revents != 0) {
            if (!copy()) break;
            continue;
          }
          if (childGone) break;
          if (p[1].revents != 0) childGone = true;
        }
      });
    }
    c->reaper_ = std::thread([sh = c->shared_, copier = std::move(copier),
                              gone = reaped ? std::move(reaped->write) : Fd()]() mutable {
      // Wait without reaping first, so that signal() never races with the
      // process id being freed.
      siginfo_t info;
      while (waitid(P_PID, static_cast<id_t>(sh->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      int st = 0;
      {
        std::lock_guard lk(sh->mu);
        while (waitpid(sh->pid, &st, 0) < 0 && errno == EINTR) {
        }
        sh->reaped = true;
        if (WIFEXITED(st)) {
          sh->state.exited = true;
          sh->state.code = WEXITSTATUS(st);
        } else if (WIFSIGNALED(st)) {
          sh->state.signal = WTERMSIG(st);
        }
      }
      gone.reset();
      if (copier.joinable()) copier.join();
      std::lock_guard lk(sh->mu);
      sh->done = true;
      sh->cv.notify_all();
    });
  } catch (const std::exception& e) {
    abandon(pid);
    if (copier.joinable()) copier.join();  // the pipe's writer is gone: it ends
    return fail("fork/exec " + *path + ": " + e.what());
  }
  return c;
}

Child::~Child() {
  if (!reaper_.joinable()) return;
  bool done;
  {
    std::lock_guard lk(shared_->mu);
    done = shared_->done;
  }
  if (done && reaper_.get_id() != std::this_thread::get_id()) {
    reaper_.join();
    return;
  }
  Background& b = background();
  std::lock_guard lk(b.mu);
  b.prune();
  b.reapers.emplace_back(shared_, std::move(reaper_));
}

void joinBackground() {
  Background& b = background();
  std::vector<std::pair<std::shared_ptr<Child::Shared>, std::thread>> reapers;
  {
    std::lock_guard lk(b.mu);
    reapers.swap(b.reapers);
  }
  for (auto& r : reapers) r.second.join();
}

std::size_t backgroundCount() {
  Background& b = background();
  std::lock_guard lk(b.mu);
  b.prune();
  return b.reapers.size();
}

ExitState Child::wait() {
  ExitState st;
  {
    std::unique_lock lk(shared_->mu);
    shared_->cv.wait(lk, [&] { return shared_->done; });
    st = shared_->state;
  }
  joinReaper();
  return st;
}

std::optional<ExitState> Child::waitFor(std::chrono::milliseconds timeout) {
  ExitState st;
  {
    std::unique_lock lk(shared_->mu);
    if (!shared_->cv.wait_for(lk, timeout, [&] { return shared_->done; })) return std::nullopt;
    st = shared_->state;
  }
  joinReaper();
  return st;
}

// Once the child is done its reaper is past its last step: the first
// waiter joins it, so a Child that outlives its child (held by a task that
// never ends) leaves no thread unjoined.
void Child::joinReaper() {
  std::call_once(joined_, [this] {
    if (reaper_.joinable() && reaper_.get_id() != std::this_thread::get_id()) reaper_.join();
  });
}

Status Child::signal(int sig) {
  std::lock_guard lk(shared_->mu);
  if (shared_->reaped) return fail("os: process already finished");
  if (::kill(pid_, sig) != 0) return fail(errnoText(errno));
  return {};
}

Status Child::signalSession(int sig) {
  std::lock_guard lk(shared_->mu);
  // Unreaped, the child's id still names its session and group, so no
  // other process can have taken it over.
  if (shared_->reaped) return fail("os: process already finished");
  bool any = ::kill(-pid_, sig) == 0;
  for (const auto& m : os::sessionMembers(pid_)) any = ::kill(m.pid, sig) == 0 || any;
  if (!any) return fail(errnoText(errno));
  return {};
}

std::vector<std::vector<std::string>> Child::sessionCommands() const {
  std::vector<std::vector<std::string>> out;
  for (auto& m : os::sessionMembers(pid_)) out.push_back(std::move(m.argv));
  return out;
}

void Cancel::cancel() {
  std::lock_guard lk(mu_);
  cancelled_ = true;
  if (child_) (void)child_->signal(SIGKILL);
}

Result<Output> run(Launch launch, std::chrono::milliseconds timeout, Cancel* cancel) {
  auto collected = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  launch.output = Launch::Output::Sink;
  launch.sink = [collected, mu](std::string_view s) {
    std::lock_guard lk(*mu);
    collected->append(s);
  };
  auto child = Child::start(std::move(launch));
  if (!child) return fail(child.error());
  if (cancel) {
    std::lock_guard lk(cancel->mu_);
    cancel->child_ = child->get();
    if (cancel->cancelled_) (void)(*child)->signal(SIGKILL);
  }
  Output out;
  auto st = (*child)->waitFor(timeout);
  if (!st) {
    out.timedOut = true;
    (void)(*child)->signal(SIGKILL);
    st = (*child)->wait();
  }
  if (cancel) {
    std::lock_guard lk(cancel->mu_);
    cancel->child_ = nullptr;
  }
  out.state = *st;
  std::lock_guard lk(*mu);
  out.output = *collected;
  return out;
}

}  // namespace vesk::process
