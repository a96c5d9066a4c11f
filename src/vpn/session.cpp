// Starting and stopping the privileged session child, and settling the
// session when it ends.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/paths.h"
#include "base/secret.h"
#include "vpn/askpass.h"
#include "vpn/detect.h"
#include "base/signals.h"
#include "vpn/manager.h"
#include "vpn/tail.h"

namespace vesk::vpn {

namespace {

// Writes a line to the session child with SIGPIPE held off for this thread
// only: a child that died at once must give an error here, never end the
// client.
Status writeCredentials(const process::Fd& fd, std::string_view line) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  Status st = fd.writeAll(line);
  // Consume the SIGPIPE this write raised, if any, before unblocking.
  if (!st) signals::discardPending(SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return st;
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
  // Through sudo, starting the child is the administrator prompt, which
  // must come only once the request has passed every check.
  if (::geteuid() != 0) return nullptr;
  if (!opts.Validate()) return nullptr;
  {
    std::lock_guard lk(mu);
    if (closed_ || !allowedMove(state, State::kConnecting)) return nullptr;
  }
  EarlyChild early(new EarlyStart);
  early->command = command(opts);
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
  if (opts.Password.empty()) return fail("AD password is required");
  SecretBytes cred;
  cred.append(opts.Password).append(opts.OTP);
  if (cred.view().find_first_of("\r\n") != std::string_view::npos)
    return fail("the password and the one-time code cannot contain line breaks");
  // Only a check that one exists: the supervisor searches again as root.
  if (auto oc = found.valid() ? found.get() : findOpenconnect(); !oc) return fail(oc.error());

  std::unique_lock lk(mu);
  if (closed_) return fail("the client is shutting down");
  if (!allowedMove(state, State::kConnecting)) return fail("already connected — disconnect first");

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
  if (auto st = writeCredentials(input, cred); !st) {
    input.reset();
    (void)child->signal(SIGKILL);
    // The process module keeps reaping the killed child in the background.
    return fail(Error::wrap("sending credentials: ", st.error()));
  }

  startSession(opts, child, std::move(input));
  // The previous session's wait task has settled its end under mu (the
  // state says so) and has nothing left to do but return.
  std::thread previous = std::move(waiter_);
  waiter_ = std::thread([self = shared_from_this(), child, tail] { self->wait(child, tail); });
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
    std::lock_guard lk(mu);
    closed_ = true;
    child = cmd;
  }
  if (child) {
    (void)Disconnect();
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
    // Without the script the supervisor still runs, just without rights;
    // openconnect then reports why it cannot open the tunnel.
    if (auto ap = askpassPath()) {
      Command c{"/usr/bin/sudo", {"-k", "-A", "--"}, {"SUDO_ASKPASS=" + *ap}};
      c.args.insert(c.args.end(), list.begin(), list.end());
      return c;
    }
  }
  return Command{list[0], std::vector<std::string>(list.begin() + 1, list.end()), {}};
}

Status Manager::Disconnect() {
  std::unique_lock lk(mu);
  if (!cmd) return fail("not connected");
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

bool Manager::RequestReconnect(std::string_view why) {
  pendingNotice notice{*this};
  std::lock_guard lk(mu);
  if (state != State::kConnected || stopReq || !stdinW) return false;
  // The supervisor reads its input all the time; a short line never waits
  // for room in the pipe.
  if (!writeCredentials(*stdinW, "reconnect\n")) return false;
  log->add(std::string("vesk-vpn-gui: ") + std::string(why) + " — reconnecting");
  if (!reconnecting) {
    reconnecting = true;
    notice.changed = true;
  }
  return true;
}

void Manager::wait(std::shared_ptr<process::Child> child, std::shared_ptr<tailWriter> tail) {
  process::ExitState st = child->wait();
  pendingNotice notice{*this};
  std::lock_guard lk(mu);
  if (cmd != child) return;
  notice.changed = true;
  std::string failure;
  if (!stopReq) {
    failure = tail ? tail->reason() : std::string();
    if (failure.empty()) failure = st.success() ? "connection closed by the server" : "openconnect exited: " + st.text();
  }
  endSession(std::move(failure));
}

}  // namespace vesk::vpn
