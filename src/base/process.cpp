#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/fs.h"

extern char** environ;

namespace vesk::process {

using fs::errnoText;

namespace {

// The descriptor limit the process started with, when raiseFileLimit
// changed it; children are started with it.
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

void closeFrom(int lowest) {
#if defined(SYS_close_range)
  if (syscall(SYS_close_range, lowest, ~0U, 0) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = lowest; fd < max; ++fd) close(fd);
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

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Fd::writeAll(std::string_view data) const {
  if (int e = fs::writeAll(fd_, data)) return fail("write: " + errnoText(e));
  return {};
}

void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  startFileLimit = rl;
  fileLimitRaised = true;
}

Result<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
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
  auto status = makePipe();  // carries an exec failure's errno back
  if (!status) return fail(status.error());

  int inFd = launch.input == Launch::Input::Fd ? launch.inputFd : launch.input == Launch::Input::Null ? nullIn.get() : 0;
  int outFd = out ? out->write.get() : launch.output == Launch::Output::Null ? nullOut.get() : -1;
  int errFd = out && !launch.sinkStderr ? nullOut.get() : outFd;
  const char* file = path->c_str();

  pid_t pid = fork();
  if (pid < 0) return fail("fork/exec " + *path + ": " + errnoText(errno));
  if (pid == 0) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s == SIGKILL || s == SIGSTOP) continue;
      sigaction(s, &sa, nullptr);
    }
    if (launch.ignoreSigpipe) {
      sa.sa_handler = SIG_IGN;
      sigaction(SIGPIPE, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (launch.newSession) setsid();
    if (inFd != 0 && dup2(inFd, 0) < 0) goto failed;
    if (outFd >= 0) {
      if (outFd != 1 && dup2(outFd, 1) < 0) goto failed;
    }
    if (errFd >= 0) {
      if (errFd != 2 && dup2(errFd, 2) < 0) goto failed;
    }
    // dup2 clears close-on-exec on 0-2; everything above them goes.
    if (status->write.get() != 3) {
      if (dup2(status->write.get(), 3) < 0) goto failed;
    }
    fcntl(3, F_SETFD, FD_CLOEXEC);
    closeFrom(4);
    if (fileLimitRaised) setrlimit(RLIMIT_NOFILE, &startFileLimit);
    execve(file, argv.data(), envp.data());
  failed:
    int e = errno;
    ssize_t ignored = write(3, &e, sizeof e);
    (void)ignored;
    _exit(127);
  }

  status->write.reset();
  int childErr = 0;
  ssize_t n;
  do {
    n = read(status->read.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof childErr) {
    waitpid(pid, nullptr, 0);
    return fail("fork/exec " + *path + ": " + errnoText(childErr));
  }

  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->shared_ = std::make_shared<Shared>();
  c->shared_->pid = pid;

  std::thread copier;
  if (out) {
    out->write.reset();
    copier = std::thread([fd = std::move(out->read), sink = std::move(launch.sink)]() {
      char buf[4096];
      while (true) {
        ssize_t r = read(fd.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (sink) sink(std::string_view(buf, static_cast<std::size_t>(r)));
      }
    });
  }
  std::thread([sh = c->shared_, copier = std::move(copier)]() mutable {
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
    if (copier.joinable()) copier.join();
    std::lock_guard lk(sh->mu);
    sh->done = true;
    sh->cv.notify_all();
  }).detach();
  return c;
}

Child::~Child() = default;

ExitState Child::wait() {
  std::unique_lock lk(shared_->mu);
  shared_->cv.wait(lk, [&] { return shared_->done; });
  return shared_->state;
}

std::optional<ExitState> Child::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lk(shared_->mu);
  if (!shared_->cv.wait_for(lk, timeout, [&] { return shared_->done; })) return std::nullopt;
  return shared_->state;
}

Status Child::signal(int sig) {
  std::lock_guard lk(shared_->mu);
  if (shared_->reaped) return fail("os: process already finished");
  if (::kill(pid_, sig) != 0) return fail(errnoText(errno));
  return {};
}

Result<Output> run(Launch launch, std::chrono::milliseconds timeout) {
  auto collected = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  launch.output = Launch::Output::Sink;
  launch.sink = [collected, mu](std::string_view s) {
    std::lock_guard lk(*mu);
    collected->append(s);
  };
  auto child = Child::start(std::move(launch));
  if (!child) return fail(child.error());
  Output out;
  auto st = (*child)->waitFor(timeout);
  if (!st) {
    out.timedOut = true;
    (void)(*child)->signal(SIGKILL);
    st = (*child)->wait();
  }
  out.state = *st;
  std::lock_guard lk(*mu);
  out.output = *collected;
  return out;
}

}  // namespace vesk::process
