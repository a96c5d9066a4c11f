// Shared pieces of the integration suites: temporary folders, an
// application bundle around a copy of the built binary with a fake
// openconnect in it, and a client started with -serve that is driven
// through its API.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/process.h"

extern char** environ;

namespace vesk::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data, fs::perms mode = fs::perms(0644)) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  fs::permissions(path, mode);
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// What a client printed, less the warnings the platform prints about the
// machine it runs on: no accessibility bus on the session, a locale the C
// library lacks. Such a line says nothing about us and is dropped with its
// continuation. Every other line stays: GLib's lines from our own domain
// ("vesk-WARNING"), and what the toolkit says about how we use it.
inline std::string withoutPlatformNotes(const std::string& out) {
  struct Note {
    const char* domain;
    const char* starts;
  };
  static const Note kNotes[] = {
      {"dbind", "AT-SPI: Error retrieving accessibility bus address"},
      {"dbind", "Couldn't connect to accessibility bus"},
      {"", "Can't connect to a11y bus"},  // WebKit's web process
      {"Gtk", "Locale not supported by C library."},
  };
  // "(prog:PID): Domain-WARNING **: HH:MM:SS.mmm: message" (the time since
  // GLib 2.62), "** (prog:PID): WARNING **: ..." without a domain.
  static const std::regex kWarning(
      R"(^(?:\*\* )?\([^()]*:\d+\): (?:([\w.-]+)-)?WARNING \*\*: (?:\d\d:\d\d:\d\d\.\d+: )?(.*)$)");
  std::string kept;
  bool continuing = false;
  for (const auto& l : lines(out)) {
    // GLib sets its lines apart with blank ones.
    if (l.empty() || (continuing && l.starts_with("\t"))) continue;
    continuing = false;
    std::smatch m;
    if (std::regex_match(l, m, kWarning))
      for (const auto& n : kNotes)
        if (m[1] == n.domain && m[2].str().starts_with(n.starts)) continuing = true;
    if (!continuing) kept += l + "\n";
  }
  return kept;
}

// Polls until cond holds or the limit passes; answers whether it held.
// A bound on waiting for another process, never a measure of speed.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline bool alive(pid_t pid) {
  if (pid <= 0) return false;
  // A zombie still answers kill(0); its state in /proc tells.
  std::string st = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (st.empty()) return false;
  auto close = st.rfind(')');
  return close == std::string::npos || st.size() < close + 3 || st[close + 2] != 'Z';
}

// The process ids whose command line contains needle (zombies excluded).
inline std::vector<pid_t> processesWith(const std::string& needle) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (pid == getpid()) continue;
    if (readFile("/proc/" + name + "/cmdline").find(needle) != std::string::npos && alive(pid)) out.push_back(pid);
  }
  return out;
}

struct TempDir {
  std::string path;
  explicit TempDir(fs::perms mode = fs::perms(0700)) {
    std::string tmpl = (fs::temp_directory_path() / "vesk-test-XXXXXX").string();
    path = mkdtemp(tmpl.data()) ? tmpl : "";
    if (!path.empty()) fs::permissions(path, mode);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// A fake openconnect. It answers the probe, records what it was given in
// files beside it (pid, uid, env, argv, stdin, then ready) and then does
// what the file "mode" beside it says: "exitN" prints the file "output"
// and exits with N; "wait" runs until SIGINT; "ignore" notes SIGINT and
// keeps running. Each SIGINT adds a line "INT" to the file "events", each
// SIGUSR2 a line "USR2". While the file "hold" exists it waits before it
// prints and does what its mode says.
// SIGINT is held blocked until the records are written: the supervisor may
// interrupt it right after its start, before any handler could be set.
inline const char* kFakeOpenconnect = R"py(#!/usr/bin/env -S --block-signal=INT python3
import os, signal, sys, time
d = os.path.dirname(os.path.abspath(sys.argv[0]))
if sys.argv[1:] == ["--version"]:
    sys.exit(0)
def rec(name, data, how="wb"):
    with open(os.path.join(d, name), how) as f:
        f.write(data if isinstance(data, bytes) else data.encode())
try:
    mode = open(os.path.join(d, "mode")).read().strip()
except OSError:
    mode = "wait"
def on_int(sig, frame):
    rec("events", "INT\n", "ab")
    if mode != "ignore":
        os._exit(0)
signal.signal(signal.SIGINT, on_int)
signal.signal(signal.SIGUSR2, lambda sig, frame: rec("events", "USR2\n", "ab"))
rec("pid", "%d\n" % os.getpid())
rec("uid", "%d\n" % os.getuid())
rec("env", b"".join(e + b"\n" for e in open("/proc/self/environ", "rb").read().split(b"\0") if e))
rec("argv", "".join(a + "\n" for a in sys.argv[1:]))
rec("stdin", sys.stdin.buffer.read())
rec("ready", "")
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
while os.path.exists(os.path.join(d, "hold")):
    time.sleep(0.01)
if os.path.exists(os.path.join(d, "output")):
    sys.stdout.write(open(os.path.join(d, "output")).read())
    sys.stdout.flush()
if mode.startswith("exit"):
    os._exit(int(mode[4:]))
while True:
    signal.pause()
)py";

// <root>/MacOS/vesk-vpn-gui (a copy: the bundle rule resolves links), the
// password store's module beside it, and
// <root>/Resources/openconnect/bin/openconnect (the fake).
struct Bundle {
  TempDir root{fs::perms(0755)};
  std::string exe = root / "MacOS/vesk-vpn-gui";
  std::string ocDir = root / "Resources/openconnect/bin";
  std::string oc = ocDir + "/openconnect";

  Bundle() {
    fs::create_directories(root / "MacOS");
    fs::create_directories(ocDir);
    fs::copy_file(VESK_BINARY, exe);
    fs::permissions(exe, fs::perms(0755));
#ifdef VESK_SECRET_MODULE
    fs::copy_file(VESK_SECRET_MODULE, root / "MacOS/vesk-vpn-gui-secret.so");
#endif
    writeFile(oc, kFakeOpenconnect, fs::perms(0755));
    for (const char* d : {"Resources", "Resources/openconnect"}) fs::permissions(root / d, fs::perms(0755));
    // The fake writes its records here, also when it runs as root.
    fs::permissions(ocDir, fs::perms(0777));
  }
  void mode(const std::string& m, const std::string& output = "") {
    for (const char* f : {"argv", "env", "stdin", "uid", "pid", "ready", "events", "output", "hold"})
      fs::remove(ocDir + "/" + f);
    writeFile(ocDir + "/mode", m + "\n");
    if (!output.empty()) writeFile(ocDir + "/output", output);
  }
  // The fake started from now on waits (after its records) until release().
  void hold() { writeFile(ocDir + "/hold", ""); }
  void release() { fs::remove(ocDir + "/hold"); }
  std::string record(const std::string& name) const { return readFile(ocDir + "/" + name); }
  bool has(const std::string& name) const { return fs::exists(ocDir + "/" + name); }
  pid_t fakePid() const {
    std::string p = record("pid");
    return p.empty() ? -1 : std::stoi(p);
  }
  bool ready() const { return has("ready"); }
  // The session's processes still alive: sudo, the supervisor, the fake.
  std::vector<pid_t> sessionProcesses() const {
    auto v = processesWith(exe + std::string("\0__oc-run", 9));
    for (pid_t p : processesWith(oc)) v.push_back(p);
    return v;
  }
  bool interrupted() const { return record("events").find("INT") != std::string::npos; }
  // How many SIGUSR2 the fake has noted.
  std::size_t reconnects() const {
    std::string e = record("events");
    std::size_t n = 0;
    for (std::size_t at = e.find("USR2"); at != std::string::npos; at = e.find("USR2", at + 1)) ++n;
    return n;
  }
};

// A child whose merged output is collected.
struct Proc {
  std::unique_ptr<process::Child> child;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::optional<process::Fd> stdinW;

  // withStdin: a pipe we hold as the child's standard input.
  static std::unique_ptr<Proc> start(process::Launch launch, bool withStdin) {
    auto p = std::make_unique<Proc>();
    std::optional<process::Pipe> in;
    if (withStdin) {
      in = std::move(*process::makePipe());
      launch.input = process::Launch::Input::Fd;
      launch.inputFd = in->read.get();
    }
    launch.output = process::Launch::Output::Sink;
    launch.sink = [mu = p->mu, cv = p->cv, out = p->out](std::string_view s) {
      std::lock_guard lk(*mu);
      out->append(s);
      cv->notify_all();
    };
    auto c = process::Child::start(std::move(launch));
    if (!c) return nullptr;
    p->child = std::move(*c);
    if (in) p->stdinW = std::move(in->write);
    return p;
  }
  std::string output() {
    std::lock_guard lk(*mu);
    return *out;
  }
  void send(const std::string& s) { (void)stdinW->writeAll(s); }
  void closeStdin() { stdinW.reset(); }
};

// The current environment without the given names, plus extra entries.
inline std::vector<std::string> environment(const std::vector<std::string>& drop, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    std::string name = s.substr(0, s.find('='));
    bool skip = false;
    for (auto& d : drop) skip = skip || d == name;
    if (!skip) env.push_back(s);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct Reply {
  int status = 0;
  nlohmann::json body;
};

// A client started with -serve, reached through its API.
struct Client {
  std::unique_ptr<Proc> proc;
  int port = 0;
  std::string token;

  // program/args run the client (possibly through a wrapper); the URL is
  // read from its output.
  static std::unique_ptr<Client> start(process::Launch launch) {
    auto c = std::make_unique<Client>();
    launch.newSession = true;  // a process group of its own, wrappers included
    c->proc = Proc::start(std::move(launch), false);
    if (!c->proc) return nullptr;
    std::regex re(R"(serving at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}) )");
    std::smatch m;
    std::unique_lock lk(*c->proc->mu);
    bool found = c->proc->cv->wait_for(lk, 20s, [&] { return std::regex_search(*c->proc->out, m, re); });
    if (!found) {
      // A wrapper that gave up (a bed, a session script) says why here.
      std::fprintf(stderr, "the client's output so far:\n%s\n", c->proc->out->c_str());
      return nullptr;
    }
    c->port = std::stoi(m[1]);
    c->token = m[2];
    return c;
  }
  ~Client() { stop(); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30s);
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    httplib::Result r = method == "POST" ? cli.Post(path, h, body, "application/json") : cli.Get(path, h);
    Reply rep;
    if (!r) return rep;
    rep.status = r->status;
    rep.body = nlohmann::json::parse(r->body, nullptr, false);
    return rep;
  }
  nlohmann::json status() { return call("GET", "/api/status").body; }
  std::string state() {
    auto s = status();
    return s.is_object() ? s.value("state", "") : "";
  }
  // SIGTERM to the client's process group (a wrapper included): the
  // client disconnects and ends.
  void stop() {
    if (!proc || !proc->child) return;
    pid_t group = proc->child->pid();
    if (!proc->child->waitFor(0ms)) {
      ::kill(-group, SIGTERM);
      if (!proc->child->waitFor(15s)) {
        ::kill(-group, SIGKILL);
        (void)proc->child->waitFor(5s);
      }
    }
    proc.reset();
  }
};

}  // namespace vesk::testing
