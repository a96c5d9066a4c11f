// The latency probe on a loop: the ICMP datagram socket and the fallback
// to the ping program. net.ipv4.ping_group_range belongs to a network
// namespace, so each test sets it inside a namespace of its own, made for
// the thread that runs the loop (sockets and children of that thread live
// there); the machine's own setting is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "support/loopback.h"
#include "vpn/ping.h"

namespace vesk::vpn {
namespace {

// Runs fn on a new thread inside a new network namespace with lo up and
// the given ping_group_range. Answers why it could not, or "".
std::string inNamespace(const std::string& range, const std::function<void()>& fn) {
  std::string why;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    bool up = s >= 0 && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) close(s);
    // /proc/sys/net answers for the namespace of the thread that opens it.
    int f = open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC);
    bool set = f >= 0 && fs::writeAll(f, range + "\n") == 0;
    if (f >= 0) close(f);
    if (!up || !set) {
      why = "cannot set up the namespace's loopback or ping_group_range";
      return;
    }
    fn();
  }).join();
  return why;
}

// Whether a live process has needle in its command line.
bool running(const std::string& needle) {
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(e.path() / "cmdline"), stat(e.path() / "stat");
    std::string line((std::istreambuf_iterator<char>(cmd)), {}), st((std::istreambuf_iterator<char>(stat)), {});
    auto close = st.rfind(')');
    const bool zombie = close != std::string::npos && st.size() > close + 2 && st[close + 2] == 'Z';
    if (!zombie && line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A scratch folder of the test's own, gone with it, and the scripts in it.
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/vesk-ping-XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
  }
  ~Scratch() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Writes an executable script; answers its path.
  std::string script(const std::string& name, const std::string& body) const {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }
};

// One probe on a loop run by the calling thread.
double probe(boost::asio::io_context& io, pinger& p, const std::string& server) {
  std::optional<double> got;
  p.probe(server, [&](double ms) {
    EXPECT_FALSE(got) << "answered twice";
    got = ms;
  });
  io.restart();
  while (!got && io.run_one() > 0) {
  }
  return got.value_or(-1);
}

class Pinger : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  }
};

TEST_F(Pinger, EchoOverTheIcmpSocketWhereTheKernelAllowsIt) {
  std::string why = inNamespace("0 2147483647", [] {
    boost::asio::io_context io;
    // No program to fall back on: every figure here is the socket's.
    pinger p(io, "/nonexistent/ping");
    for (const char* server : {"127.0.0.1", " 127.0.0.1:443 ", "localhost"}) {
      EXPECT_GT(probe(io, p, server), 0) << server;
      EXPECT_EQ(p.lastPath(), pinger::Path::Socket) << server;
    }
    if (vesk::testing::haveIPv6Loopback()) {
      EXPECT_GT(probe(io, p, "[::1]:443"), 0);
    }
    // No figure: nothing to ping, names that never resolve or look like
    // ping's options, no route, and an echo that is never answered (sent
    // out of lo to an address that is not local: the deadline ends it).
    auto ipRun = [](std::vector<std::string> args) {
      process::Launch l;
      l.program = "ip";
      l.args = std::move(args);
      auto out = process::run(std::move(l), std::chrono::seconds(10));
      return out && out->state.success();
    };
    ASSERT_TRUE(ipRun({"route", "add", "192.0.2.0/24", "dev", "lo"}));
    for (const char* server : {"", "no-such-host.invalid", "-V", "198.51.100.1", "192.0.2.1"})
      EXPECT_EQ(probe(io, p, server), 0) << server;
    p.stop();
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// Where the kernel refuses, one ping serves probe after probe; rest() and
// stop() end it. The program is ping itself behind a script that counts
// its starts.
TEST_F(Pinger, FallsBackToOneStandingPingWhereTheKernelRefuses) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  const std::string starts = scratch.dir + "/starts";
  const std::string wrapper = scratch.script("ping", "echo >> '" + starts + "'\nexec ping \"$@\"\n");
  auto started = [&starts] {
    std::ifstream f(starts);
    return std::count(std::istreambuf_iterator<char>(f), {}, '\n');
  };
  // The standing ping, by its arguments; a killed one may take a moment to go.
  const std::string standing = std::string("-O") + '\0' + "--" + '\0' + "127.0.0.1";
  auto goneSoon = [&standing] {
    for (int i = 0; i < 500 && running(standing); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !running(standing);
  };
  std::string why = inNamespace("1 0", [&] {
    boost::asio::io_context io;
    pinger p(io, wrapper);
    for (const char* server : {"127.0.0.1", " 127.0.0.1:443 ", "127.0.0.1"}) {
      EXPECT_GT(probe(io, p, server), 0) << server;
      EXPECT_EQ(p.lastPath(), pinger::Path::Process) << server;
    }
    EXPECT_EQ(started(), 1) << "one ping serves every probe";
    EXPECT_TRUE(running(standing));
    p.rest();
    EXPECT_TRUE(goneSoon()) << "rest() leaves the ping running";
    EXPECT_GT(probe(io, p, "127.0.0.1"), 0);
    EXPECT_EQ(started(), 2);
    p.stop();
    EXPECT_TRUE(goneSoon()) << "stop() leaves the ping running";
    // Without the program there is no figure, and no failure either.
    pinger missing(io, "/nonexistent/ping");
    EXPECT_EQ(probe(io, missing, "127.0.0.1"), 0);
    EXPECT_EQ(missing.lastPath(), pinger::Path::Process);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// The monitor stops its pinger on the loop's thread and may let go of it on
// another. Work that stop() drops before the worker began it holds the
// pinger's state (the ASan run reports the leak at exit), and a lookup
// under way still answers on the loop after stop() (the TSan run reports a
// destructor that touches the state meanwhile). The lookup is a slow
// program that finds nothing.
TEST_F(Pinger, StoppedOnTheLoopItLetsGoOfItsWorkAndMayEndElsewhere) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  const std::string started = scratch.dir + "/started";
  const std::string slow = scratch.script("lookup", ": > '" + started + "'\nsleep 0.3\n");
  std::string why = inNamespace("1 0", [&] {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    auto onLoop = [&io](const std::function<void()>& fn) {
      std::promise<void> done;
      boost::asio::post(io, [&] {
        fn();
        done.set_value();
      });
      done.get_future().wait();
    };
    std::optional<pinger> p;
    std::vector<double> answers;  // the loop's; read once it has ended
    auto record = [&answers](double ms) { answers.push_back(ms); };
    onLoop([&] {
      p.emplace(io, "/nonexistent/ping", slow);
      p->probe("vpn.example.test", record);
    });
    for (int i = 0; i < 500 && !std::filesystem::exists(started); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(started)) << "the worker never ran the first lookup";
    // The second probe answers the first with no figure, and its lookup
    // waits for the worker.
    onLoop([&] {
      p->probe("vpn.example.test", record);
      p->stop();
    });
    // Meanwhile the loop takes the first lookup's late answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.reset();
    work.reset();
    loop.join();
    EXPECT_EQ(answers, std::vector<double>{0});
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// A host name whose name server never answers: the lookup is under way
// (the server has the query) when the pinger stops, and stopping neither
// waits for an answer nor leaves the lookup running. The resolver is the
// real one, pointed by a private mount of resolv.conf at a server in the
// namespace that drops every query.
TEST_F(Pinger, StoppingDoesNotWaitForANameServerThatNeverAnswers) {
  if (!std::filesystem::exists("/usr/bin/unshare") || !std::filesystem::exists("/usr/bin/getent"))
    GTEST_SKIP() << "needs unshare and getent";
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  const std::string conf = scratch.dir + "/resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  const std::string lookup = scratch.script("lookup", "exec unshare -m --propagation private sh -c "
                                                      "'mount --bind " + conf +
                                                      " /etc/resolv.conf && exec getent \"$@\"' sh \"$@\"\n");
  std::string why = inNamespace("0 2147483647", [&] {
    int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    boost::asio::io_context io;
    std::optional<pinger> p(std::in_place, io, "/nonexistent/ping", lookup);
    bool answered = false;
    p->probe("vpn.example.test", [&](double) { answered = true; });
    io.restart();
    while (io.poll() > 0) {
    }
    // The query has reached the name server: the lookup waits for it.
    pollfd q{dns, POLLIN, 0};
    ASSERT_EQ(::poll(&q, 1, 30000), 1) << "no query came";
    p->stop();
    EXPECT_FALSE(running("vpn.example.test"));
    p.reset();
    EXPECT_FALSE(answered);
    close(dns);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace vesk::vpn
