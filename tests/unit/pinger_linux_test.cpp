// The latency probe on a loop: the ICMP datagram socket and the fallback
// to the ping program. net.ipv4.ping_group_range belongs to a network
// namespace, so each test sets it inside a namespace of its own, made for
// the thread that runs the loop (sockets and children of that thread live
// there); the machine's own setting is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

TEST_F(Pinger, FallsBackToThePingProgramWhereTheKernelRefuses) {
  std::string why = inNamespace("1 0", [] {
    boost::asio::io_context io;
    pinger p(io);
    EXPECT_GT(probe(io, p, "127.0.0.1"), 0);
    EXPECT_EQ(p.lastPath(), pinger::Path::Process);
    EXPECT_GT(probe(io, p, "localhost:443"), 0);
    EXPECT_EQ(p.lastPath(), pinger::Path::Process);
    p.stop();
    // Without the program there is no figure, and no failure either.
    pinger missing(io, "/nonexistent/ping");
    EXPECT_EQ(probe(io, missing, "127.0.0.1"), 0);
    EXPECT_EQ(missing.lastPath(), pinger::Path::Process);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// The monitor stops its pinger on the loop's thread and may let go of it on
// another. Work that stop() drops before the worker began it holds the
// pinger's state (the ASan run reports the leak at exit), and a ping under
// way still answers on the loop after stop() (the TSan run reports a
// destructor that touches the state meanwhile).
TEST_F(Pinger, StoppedOnTheLoopItLetsGoOfItsWorkAndMayEndElsewhere) {
  char tmpl[] = "/tmp/vesk-ping-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, slow = dir + "/ping", started = dir + "/started";
  std::ofstream(slow) << "#!/bin/sh\n: > '" + started + "'\nsleep 0.3\n";
  ASSERT_EQ(chmod(slow.c_str(), 0755), 0);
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
      p.emplace(io, slow);
      p->probe("127.0.0.1", record);
    });
    for (int i = 0; i < 500 && !std::filesystem::exists(started); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(started)) << "the worker never ran the first ping";
    // The second probe answers the first with no figure, and its ping
    // waits for the worker.
    onLoop([&] {
      p->probe("127.0.0.1", record);
      p->stop();
    });
    // Meanwhile the loop takes the first ping's late answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.reset();
    work.reset();
    loop.join();
    EXPECT_EQ(answers, std::vector<double>{0});
  });
  std::filesystem::remove_all(dir);
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace vesk::vpn
