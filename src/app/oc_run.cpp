// The supervisor role. It runs as root (through pkexec or sudo), so it trusts
// nothing it is given: the options are checked again and openconnect is
// searched for again. The end of standard input is its only stop request.
#include "app/oc_run.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/flags.h"
#include "base/process.h"
#include "base/secret.h"
#include "vpn/detect.h"
#include "vpn/link.h"
#include "vpn/params.h"

namespace vesk::app {

namespace {

constexpr const char* kPrefix = "vesk-vpn-gui __oc-run: ";
constexpr const char* kUsage =
    "vesk-vpn-gui __oc-run: usage: __oc-run --server=HOST[:PORT] --user=NAME [--servercert=PIN]\n";

void say(const std::string& msg) {
  std::string line = kPrefix + msg + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// A buffered reader over standard input. Once the credential line is
// read it passes to the stop task, which reads the rest line by line.
class StdinReader {
 public:
  ~StdinReader() { wipe(); }

  // Up to and including the first line feed, or what came before the end
  // of input. Empty only when nothing at all arrived.
  SecretBytes readLine() {
    SecretBytes line;
    while (true) {
      if (start_ == end_ && !fill()) return line;
      char* b = buf_ + start_;
      std::size_t n = end_ - start_;
      auto* nl = static_cast<char*>(std::memchr(b, '\n', n));
      std::size_t take = nl ? static_cast<std::size_t>(nl - b) + 1 : n;
      line.append(std::string_view(b, take));
      start_ += take;
      if (nl) return line;
    }
  }

  // Reads the lines after the credential line up to the end of input or
  // an error, handing each one that is exactly `reconnect` to onReconnect
  // and discarding the rest. A line longer than the buffer is discarded
  // whole without being held.
  template <typename F>
  void serve(F onReconnect) {
    static constexpr std::string_view kReconnect = "reconnect";
    // The credential line is read: what is left of it in the buffer goes.
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    vesk::wipe(buf_ + end_, sizeof buf_ - end_);
    std::string head;  // the start of the current line, while it may match
    bool overlong = false;
    while (true) {
      if (start_ == end_ && !fill()) break;
      char* b = buf_ + start_;
      std::size_t n = end_ - start_;
      auto* nl = static_cast<char*>(std::memchr(b, '\n', n));
      std::size_t take = nl ? static_cast<std::size_t>(nl - b) : n;
      if (!overlong) {
        if (head.size() + take > kReconnect.size())
          overlong = true;
        else
          head.append(b, take);
      }
      start_ += take;
      if (!nl) continue;
      ++start_;
      if (!overlong && head == kReconnect) onReconnect();
      head.clear();
      overlong = false;
    }
    wipe();
  }

  void wipe() { vesk::wipe(buf_, sizeof buf_); }

 private:
  bool fill() {
    if (start_ == end_) start_ = end_ = 0;
    while (true) {
      ssize_t n = ::read(0, buf_ + end_, sizeof buf_ - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  char buf_[4096];
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace

int runOcSupervisor(const std::vector<std::string>& args) {
  // The client that reads our output may die first; a write to its pipe
  // must then fail instead of killing us before openconnect is stopped.
  ::signal(SIGPIPE, SIG_IGN);

  std::string server, user, servercert;
  flags::FlagSet fs("__oc-run");
  fs.text("server", &server, "VPN server, HOST[:PORT]");
  fs.text("user", &user, "user name");
  fs.text("servercert", &servercert, "pin of the server's certificate");
  if (fs.parse(args) != flags::FlagSet::Outcome::Ok || !fs.rest().empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  vpn::Options opts;
  opts.Server = server;
  opts.Username = user;
  opts.ServerCert = servercert;
  if (auto st = opts.Validate(); !st) {
    say(st.error().message());
    return 2;
  }

  auto oc = vpn::findOpenconnect();
  if (!oc) {
    say(oc.error().message());
    return 1;
  }

  auto reader = std::make_shared<StdinReader>();
  SecretBytes line = reader->readLine();
  if (line.empty()) {
    say("no password on stdin");
    return 2;
  }

  std::vector<std::string> ocArgs = {
      "--protocol=anyconnect",
      "--user=" + user,
      "--passwd-on-stdin",
      "--non-inter",
      "--interface=" + std::string(vpn::kTunInterface),
  };
  for (auto& f : vpn::BundledFiles(*oc)) ocArgs.push_back(f);
  if (!servercert.empty()) ocArgs.push_back("--servercert=" + servercert);
  ocArgs.push_back("--");
  ocArgs.push_back(server);

  auto in = process::makePipe();
  if (!in) {
    say("starting openconnect: " + in.error().message());
    return 1;
  }

  process::Launch launch;
  launch.program = *oc;
  launch.args = std::move(ocArgs);
  launch.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  launch.input = process::Launch::Input::Fd;
  launch.inputFd = in->read.get();
  launch.output = process::Launch::Output::Inherit;
  // When the client dies, openconnect's output pipe loses its reader; with
  // the default action openconnect would die on its next log line and skip
  // its goodbye to the server and its network clean-up.
  launch.ignoreSigpipe = true;
  auto started = process::Child::start(std::move(launch));
  in->read.reset();
  if (!started) {
    say("starting openconnect: " + started.error().message());
    return 1;
  }
  std::shared_ptr<process::Child> child = std::move(*started);

  // The line goes in from a task of its own: a line longer than the pipe
  // holds must not block us while openconnect has not started reading.
  // It ends at the latest when openconnect does (the write fails then).
  std::thread writer([w = std::move(in->write), line = std::move(line)]() mutable {
    (void)w.writeAll(line);
    line.clear();
  });

  // Stays detached: it reads standard input to its end, which may come
  // only after openconnect has ended and this process has exited. Until
  // then a `reconnect` line asks openconnect to make a new connection to
  // the server at once, with its session cookie (the client sends one
  // when the network under the tunnel changed); SIGUSR2 also cuts short
  // openconnect's wait between two failed attempts.
  std::thread([reader, child] {
    reader->serve([&] { (void)child->signal(SIGUSR2); });
    (void)child->signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    (void)child->signal(SIGKILL);
  }).detach();

  process::ExitState st = child->wait();
  writer.join();
  if (st.exited) return st.code;
  return -1;
}

}  // namespace vesk::app
