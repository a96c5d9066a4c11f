// Starting and stopping the privileged session child, and settling the
// session when it ends.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/fs.h"
#include "base/paths.h"
#include "base/secret.h"
#include "vpn/askpass.h"
#include "vpn/detect.h"
#include "vpn/errors.h"
#include "vpn/reason.h"
#include "base/signals.h"
#include "vpn/manager.h"
#include "vpn/tail.h"

namespace vesk::vpn {

namespace {

// Writes a line to the session child with SIGPIPE held off for this thread
// only: a child that died at once must give an error here, never end the
// client. Answers the errno of a failed write, 0 on success.
int writeCredentials(const process::Fd& fd, std::string_view line) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  int err = fs::writeAll(fd.get(), line);
  // Consume the SIGPIPE this write raised, if any, before unblocking.
  if (err != 0) signals::discardPending(SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

// Whether the supervisor role runs in the session of this child: the
// child itself when no elevation stands before it, or what sudo or pkexec
// started once the password was given. Its own command line says so
// (argument 1); sudo's and pkexec's carry the role further on.
bool supervisorRuns(const process::Child& child) {
  for (const auto& argv : child.sessionCommands())
    if (argv.size() > 1 && argv[1] == "__oc-run") return true;
  return false;
}

// How long Shutdown waits for the session child after closing its input:
// the supervisor's own stop takes up to six seconds.
constexpr std::chrono::seconds kShutdownGrace{10};

// The output of an early child: held back until Connect takes the child
// over and names the session's tail, then passed on there in order.
// Output held for a child never taken over is dropped with it.
class heldOutput {
 public:
  static constexpr std::size_t kMaxHeld = 64 * 1024;

  void write(std::string_view p) {
    std::lock_guard lk(mu_);
    if (tail_) {
      tail_->Write(p);
      return;
    }
    held_.append(p.substr(0, kMaxHeld - std::min(kMaxHeld, held_.size())));
  }

  void passTo(std::shared_ptr<tailWriter> tail) {
    std::lock_guard lk(mu_);
    tail_ = std::move(tail);
    if (!held_.empty()) tail_->Write(held_);
    std::string().swap(held_);
  }

 private:
  std::mutex mu_;
  std::string held_;
  std::shared_ptr<tailWriter> tail_;
};

// Starts the session's command with inputFd as its standard input and its
// merged output handed to sink. A Ctrl-C in the terminal must reach only
// the client, which then disconnects in order; the child stops when its
// standard input ends.
Result<std::unique_ptr<process::Child>> startCommand(const Command& c, int inputFd,
                                                     std::function<void(std::string_view)> sink) {
  process::Launch launch;
  launch.program = c.program;
  launch.args = c.args;
  launch.extraEnv = c.extraEnv;
  launch.input = process::Launch::Input::Fd;
  launch.inputFd = inputFd;
  launch.output = process::Launch::Output::Sink;
  launch.sink = std::move(sink);
  launch.newSession = true;
  return process::Child::start(std::move(launch));
}

}  // namespace

class Manager::EarlyStart {
 public:
  ~EarlyStart() {
    if (!child) return;
    input.reset();
    // Still waiting for its credentials: nothing was set up yet.
    (void)child->signal(SIGKILL);
  }

  Command command;
  std::shared_ptr<process::Child> child;
  process::Fd input;
  std::shared_ptr<heldOutput> output;
};

void Manager::DropEarly::operator()(EarlyStart* e) const { delete e; }

Manager::EarlyChild Manager::StartEarly(const Options& opts) {
  if (!opts.Validate()) return nullptr;
  {
    std::lock_guard lk(mu);
    if (closed_ || starting_ || !allowedMove(state, State::kConnecting)) return nullptr;
  }
  EarlyChild early(new EarlyStart);
  early->command = command(opts);
  // Through sudo, and through pkexec where polkit would ask for a
  // password, starting the child is the administrator prompt, which must
  // come only once the request has passed every check. Where polkit grants
  // the action outright, pkexec asks nobody and its start (tens of
  // milliseconds) runs beside the checks.
  if (::geteuid() != 0 && (early->command.how != Elevation::kPkexec || !polkitGrantsAtOnce())) return nullptr;
  auto pipe = process::makePipe();
  if (!pipe) return nullptr;
  early->output = std::make_shared<heldOutput>();
  auto started = startCommand(early->command, pipe->read.get(),
                              [out = early->output](std::string_view p) { out->write(p); });
  // Connect starts its own and reports why that failed.
  if (!started) return nullptr;
  early->child = std::move(*started);
  early->input = std::move(pipe->write);
  return early;
}

Status Manager::Connect(const Options& opts, std::future<Result<std::string>> found,
                        EarlyChild early) {
  if (auto st = opts.Validate(); !st) return st;
  if (opts.Password.empty()) return fail(ErrPasswordRequired);
  SecretBytes cred;
  cred.append(opts.Password).append(opts.OTP);
  if (cred.view().find_first_of("\r\n") != std::string_view::npos)
    return fail(ErrLineBreak);
  // Only a check that one exists: the supervisor searches again as root.
  if (auto oc = found.valid() ? found.get() : findOpenconnect(); !oc) return fail(oc.error());

  // The session is claimed under mu and then made without it: writing the
  // dialog script, starting the child and handing it the credentials take
  // a while, and the status and the link monitor must not wait behind
  // them. Meanwhile a second Connect is refused as for a live session.
  {
    std::lock_guard lk(mu);
    if (closed_) return fail(ErrShuttingDown);
    if (starting_ || !allowedMove(state, State::kConnecting)) return fail(ErrAlreadyConnected);
    starting_ = true;
    stopEarly_ = false;
  }
  struct claim {
    Manager& m;
    bool held = true;
    // Gives the claim back under mu (lk: mu is held already).
    void release(std::unique_lock<std::mutex>* lk = nullptr) {
      if (!held) return;
      held = false;
      std::unique_lock own(m.mu, std::defer_lock);
      if (!lk) own.lock();
      m.starting_ = false;
      m.startDone_.notify_all();
    }
    ~claim() { release(); }
  } claimed{*this};

  Command c = command(opts);
  // An early child is taken over while it still waits for its input and
  // runs this very command; otherwise it goes and the child starts here.
  if (early && (early->command.program != c.program || early->command.args != c.args ||
                early->command.extraEnv != c.extraEnv || early->child->waitFor(std::chrono::milliseconds(0))))
    early.reset();

  std::optional<process::Pipe> pipe;
  if (!early) {
    auto made = process::makePipe();
    if (!made) return fail(Error::wrap("creating stdin pipe: ", made.error()));
    pipe = std::move(*made);
  }

  log->clear();
  auto tail = std::make_shared<tailWriter>(tailWriter::toStderr(), log);
  std::shared_ptr<process::Child> child;
  process::Fd input;
  if (early) {
    early->output->passTo(tail);
    child = std::move(early->child);
    input = std::move(early->input);
    early.reset();
  } else {
    auto started = startCommand(c, pipe->read.get(), [tail](std::string_view p) { tail->Write(p); });
    if (!started) return fail(Error::wrap("starting openconnect: ", started.error()));
    child = std::move(*started);
    input = std::move(pipe->write);
    pipe.reset();  // the read end is the child's alone now
  }

  cred.push_back('\n');
  if (int err = writeCredentials(input, cred); err == EPIPE) {
    // The child stopped reading before its credentials came: sudo refused
    // the elevation (a cancelled dialog, a wrong password) and has ended or
    // is ending. The session starts all the same and its wait task tells
    // why it ended, with the child's own last line; so the answer is the
    // same whichever of the refusal and this write came first.
    input.reset();
  } else if (err != 0) {
    input.reset();
    (void)child->signal(SIGKILL);
    // The process module keeps reaping the killed child in the background.
    return fail(Error::wrap("sending credentials: ", Error("write: " + fs::errnoText(err))));
  }

  std::unique_lock lk(mu);
  claimed.release(&lk);
  startSession(opts, child, std::move(input));
  // A Disconnect that came while the child was being started stops it now.
  process::Fd stopNow;
  if (stopEarly_) {
    stopReq = true;
    if (stdinW) stopNow = std::move(*stdinW);
  }
  // The previous session's wait task has settled its end under mu (the
  // state says so) and has nothing left to do but return.
  std::thread previous = std::move(waiter_);
  waiter_ = std::thread([self = shared_from_this(), child, tail, how = c.how] { self->wait(child, tail, how); });
  lk.unlock();
  // Only now: the listener takes mu, and an early child's held output was
  // written to the tail above with mu held. Words before the tunnel stands
  // are about the first connection and are ignored anyway. Both held
  // weakly: the child's output sink holds the tail.
  tail->listen([w = weak_from_this(), session = std::weak_ptr<process::Child>(child)](sessionWord word) {
    auto self = w.lock();
    auto c = session.lock();
    if (self && c) self->heard(c, word);
  });
  stopNow.reset();
  notify();
  if (previous.joinable()) previous.join();
  return {};
}

Manager::~Manager() {
  if (!waiter_.joinable()) return;
  // The wait task holds the record; it can only be the last holder when it
  // has settled its session and is returning, on its own thread.
  if (waiter_.get_id() == std::this_thread::get_id())
    waiter_.detach();
  else
    waiter_.join();
}

void Manager::Shutdown() {
  std::shared_ptr<process::Child> child;
  {
    std::unique_lock lk(mu);
    closed_ = true;
    // A session being started is let finish its start and then stopped
    // like any other.
    startDone_.wait(lk, [this] { return !starting_; });
    child = cmd;
  }
  if (child) {
    (void)Disconnect();
    // Until the supervisor runs, the session is the elevation asking for
    // the administrator password (sudo and its dialog script and program,
    // or pkexec and its agent); that dialog would keep the client waiting
    // for an answer nobody gives any more. None of it holds a tunnel, so
    // the whole session goes at once. A supervisor that runs stops by
    // itself now that its input has ended.
    if (!supervisorRuns(*child)) (void)child->signalSession(SIGKILL);
    // The supervisor gives openconnect six seconds after its input ends,
    // then kills it; a child still there well after that is killed here.
    if (!child->waitFor(kShutdownGrace)) {
      (void)child->signal(SIGKILL);
      child->wait();
    }
  }
  std::thread w;
  {
    std::lock_guard lk(mu);
    w = std::move(waiter_);
  }
  if (w.joinable()) w.join();
  stopMonitor();
}

Command Manager::command(const Options& opts) {
  auto exe = paths::executable();
  std::string self = exe && !exe->empty() ? *exe : std::string("vesk-vpn-gui");
  std::vector<std::string> list = {self, "__oc-run", "--server=" + opts.Server, "--user=" + opts.Username};
  if (!opts.ServerCert.empty()) list.push_back("--servercert=" + opts.ServerCert);

  if (::geteuid() != 0) {
    // polkit decides who needs a password; the credentials still travel
    // on standard input, which pkexec passes through.
    if (pkexecFits(self, polkit_)) {
      Command c{polkit_.pkexec, {"--disable-internal-agent"}, {}, Elevation::kPkexec};
      c.args.insert(c.args.end(), list.begin(), list.end());
      return c;
    }
    // Without the script the supervisor still runs, just without rights;
    // openconnect then reports why it cannot open the tunnel.
    if (auto ap = askpassPath()) {
      Command c{"/usr/bin/sudo", {"-k", "-A", "--"}, {"SUDO_ASKPASS=" + *ap}, Elevation::kSudo};
      c.args.insert(c.args.end(), list.begin(), list.end());
      return c;
    }
  }
  return Command{list[0], std::vector<std::string>(list.begin() + 1, list.end()), {}};
}

Status Manager::Disconnect() {
  std::unique_lock lk(mu);
  if (!cmd && starting_) {
    // The session's child is being started: it is stopped as soon as it
    // is the session's.
    stopEarly_ = true;
    return {};
  }
  if (!cmd) return fail(ErrNotConnected);
  stopReq = true;
  std::shared_ptr<process::Child> child = cmd;
  if (stdinW) {
    // The optional stays set, so a second Disconnect also takes this road
    // and never signals the child: the supervisor stops openconnect itself.
    process::Fd w = std::move(*stdinW);
    lk.unlock();
    w.reset();
    return {};
  }
  lk.unlock();
  return child->signal(SIGINT);
}

void Manager::setPolkitPlaces(polkitPlaces places) {
  std::lock_guard lk(mu);
  polkit_ = std::move(places);
}

bool Manager::RequestReconnect(std::string_view why) {
  pendingNotice notice{*this};
  std::lock_guard lk(mu);
  if (state != State::kConnected || stopReq || !stdinW) return false;
  // The supervisor reads its input all the time; a short line never waits
  // for room in the pipe.
  if (writeCredentials(*stdinW, "reconnect\n") != 0) return false;
  log->add(std::string("vesk-vpn-gui: ") + std::string(why) + " — reconnecting");
  if (!reconnecting) {
    reconnecting = true;
    notice.changed = true;
  }
  return true;
}

void Manager::wait(std::shared_ptr<process::Child> child, std::shared_ptr<tailWriter> tail, Elevation how) {
  process::ExitState st = child->wait();
  pendingNotice notice{*this};
  std::lock_guard lk(mu);
  if (cmd != child) return;
  notice.changed = true;
  std::string failure;
  std::string_view code;
  if (!stopReq) {
    // pkexec's refusals say more than its last line ("Request dismissed").
    if (how == Elevation::kPkexec && st.exited) {
      std::string printed;
      if (tail)
        for (const auto& l : tail->lines()) printed.append(l).push_back('\n');
      auto refusal = pkexecFailure(st.code, printed);
      failure = std::move(refusal.text);
      code = refusal.code;
    }
    if (failure.empty()) {
      failure = tail ? tail->reason() : std::string();
      if (failure.empty()) failure = st.success() ? "connection closed by the server" : "openconnect exited: " + st.text();
      code = failureCode(failure, tail ? tail->lines() : std::deque<std::string>{});
    }
  }
  endSession(std::move(failure), code);
}

}  // namespace vesk::vpn
