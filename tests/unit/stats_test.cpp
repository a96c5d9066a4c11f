// The link monitor: rates, the ticker rule, the cycle and the link events
// against a real tunnel interface.
#include "vpn/stats.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <future>
#include <thread>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/process.h"
#include "common/sandbox.h"
#include "vpn/link.h"
#include "vpn/monitor.h"
#include "support/manager_access.h"
#include "support/session_steps.h"

#ifdef __linux__
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#endif

namespace {

using namespace vesk::vpn;
using namespace std::chrono_literals;

counters sample(std::uint64_t rx, std::uint64_t tx, std::chrono::steady_clock::duration at) {
  counters c{rx, tx, {}};
  c.at.mono = std::chrono::steady_clock::time_point(at);
  c.at.set = true;
  return c;
}

TEST(Rate, ZeroDecreaseAndUnsignedCounts) {
  constexpr std::uint64_t big = std::uint64_t{1} << 60;
  struct Case {
    const char* name;
    counters prev, cur;
    double down, up;
  } cases[] = {
      {"first sample of a session", counters{}, sample(1000, 2000, 10s), 0, 0},
      {"one second, 1,000,000 bytes down", sample(0, 0, 10s), sample(1000000, 0, 11s), 8000000, 0},
      {"half a second", sample(100, 200, 10s), sample(200, 400, 10500ms), 1600, 3200},
      {"sent count went down", sample(100, 500, 10s), sample(200, 400, 11s), 800, 0},
      {"received count went down", sample(500, 100, 10s), sample(400, 200, 11s), 0, 800},
      {"counter wrapped", sample(UINT64_MAX - 10, 0, 10s), sample(5, 0, 11s), 0, 0},
      {"no time between samples", sample(0, 0, 10s), sample(100, 100, 10s), 0, 0},
      {"time went backwards", sample(0, 0, 11s), sample(100, 100, 10s), 0, 0},
      // A float difference of these counts would be 0.
      {"large counts differ exactly", sample(big + 1, big, 10s), sample(big + 3, big + 1, 11s), 16, 8},
      {"whole range in one second", sample(0, 0, 10s), sample(UINT64_MAX, 0, 11s), 8.0 * UINT64_MAX, 0},
  };
  for (const auto& c : cases) {
    auto t = rate(c.prev, c.cur);
    EXPECT_DOUBLE_EQ(t.downBps, c.down) << c.name;
    EXPECT_DOUBLE_EQ(t.upBps, c.up) << c.name;
    EXPECT_EQ(t.rxBytes, c.cur.rxBytes) << c.name;
    EXPECT_EQ(t.txBytes, c.cur.txBytes) << c.name;
  }
}

TEST(Ticker, MissedTicksAreNotQueued) {
  using tp = std::chrono::steady_clock::time_point;
  auto at = [](std::chrono::milliseconds ms) { return tp(ms); };
  struct Case {
    const char* name;
    tp next, end;
    tp wantNext;
    bool wantImmediate;
  } cases[] = {
      {"quick cycle waits for the next tick", at(2000ms), at(1100ms), at(2000ms), false},
      {"cycle ending on the tick runs once more", at(2000ms), at(2000ms), at(3000ms), true},
      {"one tick missed", at(2000ms), at(2500ms), at(3000ms), true},
      {"several ticks missed: one immediate cycle", at(2000ms), at(5300ms), at(6000ms), true},
  };
  for (const auto& c : cases) {
    auto plan = afterCycle(c.next, c.end, 1s);
    EXPECT_EQ(plan.next, c.wantNext) << c.name;
    EXPECT_EQ(plan.immediate, c.wantImmediate) << c.name;
  }
}

// Probes that answer from fields, counting how often each ran.
struct fakeLink {
  std::string address;
  std::optional<counters> counts;
  double latency = 0;
  int calls = 0;
  std::string pinged;

  linkProbes probes() {
    return {[this](const std::string& iface) {
              EXPECT_EQ(iface, "utun79");
              ++calls;
              return address;
            },
            [this](const std::string&) {
              ++calls;
              return counts;
            },
            [this](const std::string& server) {
              ++calls;
              pinged = server;
              return latency;
            }};
  }
};

TEST(PollCycle, FailedProbesKeepTheFiguresAndIdleStatesRunNone) {
  if (auto why = steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
  auto m = Manager::NewWithoutMonitor();
  ManagerTestAccess r(*m);
  fakeLink link;
  link.address = "10.0.0.1";
  pollCycle(*m, link.probes());
  EXPECT_EQ(link.calls, 0) << "disconnected";
  EXPECT_EQ(m->Snapshot().State, State::kDisconnected);
  steps::connect(*m);
  steps::serverEnds(*m);
  pollCycle(*m, link.probes());
  EXPECT_EQ(link.calls, 0) << "error";
  EXPECT_EQ(m->Snapshot().State, State::kError);
  EXPECT_EQ(m->Snapshot().IP, "");

  steps::connect(*m, "", {"vpn.example.com:443", "alice", "pw", "123456", ""});
  const auto child = steps::childOf(*m);
  m->linkApply(child, "10.0.0.1", sample(2, 4, 4s), 0);
  m->linkApply(child, "", sample(10, 20, 5s), 12.5);
  const vesk::vpn::Snapshot before = m->Snapshot();
  ASSERT_EQ(before.State, State::kConnected);
  ASSERT_EQ(before.DownBps, 64);
  link.address = "";
  link.counts = std::nullopt;
  for (double failed : {0.0, -3.0, std::nan("")}) {
    link.latency = failed;
    pollCycle(*m, link.probes());
    vesk::vpn::Snapshot s = m->Snapshot();
    EXPECT_EQ(s.State, State::kConnected);
    EXPECT_EQ(s.IP, "10.0.0.1");
    EXPECT_EQ(s.Since, before.Since);
    EXPECT_EQ(s.DownBps, 64);
    EXPECT_EQ(s.LatencyMs, 12.5) << failed;
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.prev.rxBytes, 10u);
  }
  // The server text goes to the ping probe as it was saved.
  EXPECT_EQ(link.pinged, "vpn.example.com:443");
  m->Shutdown();
}

// The session ended and a new one started while a probe ran.
void replaceSession(Manager& m) {
  steps::disconnect(m);
  steps::connect(m);
}

TEST(PollCycle, ResultsOfAnotherSessionAreDropped) {
  // The new session is "connecting" again but must not inherit the old
  // tunnel's figures.
  if (auto why = steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
  auto m = Manager::NewWithoutMonitor();
  ManagerTestAccess r(*m);
  steps::connect(*m);
  fakeLink link;
  link.address = "10.0.0.1";
  link.counts = sample(1, 2, 1s);
  auto probes = link.probes();
  auto readCounters = probes.readCounters;
  probes.readCounters = [&](const std::string& iface) {
    replaceSession(*m);
    return readCounters(iface);
  };
  pollCycle(*m, probes);
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.state, State::kConnecting);
    EXPECT_EQ(r.ip, "");
    EXPECT_FALSE(r.since.set);
    EXPECT_FALSE(r.prev.at.set);
  }
  m->Shutdown();
}

// A link event looks the address up again and takes it under the cycle's
// rules: only for the session that was read, never in an idle state.
TEST(LinkCheck, OnlyTheSessionThatWasReadGetsTheAddress) {
  if (auto why = steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    State state;
    bool replacedMeanwhile;
    std::string address;
    State wantState;
    std::string wantIP;
    int wantProbes;
  } cases[] = {
      {"connecting gets its address", State::kConnecting, false, "10.0.0.1", State::kConnected, "10.0.0.1", 1},
      {"no address yet changes nothing", State::kConnecting, false, "", State::kConnecting, "", 1},
      {"another session started meanwhile", State::kConnecting, true, "10.0.0.1", State::kConnecting, "", 1},
      {"disconnected looks nothing up", State::kDisconnected, false, "10.0.0.1", State::kDisconnected, "", 0},
      {"error looks nothing up", State::kError, false, "10.0.0.1", State::kError, "", 0},
  };
  for (const auto& c : cases) {
    auto m = Manager::NewWithoutMonitor();
    ManagerTestAccess r(*m);
    if (c.state != State::kDisconnected) steps::connect(*m);
    if (c.state == State::kError) steps::serverEnds(*m);
    int probes = 0;
    linkCheck(*m, [&](const std::string& iface) {
      EXPECT_EQ(iface, "utun79");
      ++probes;
      if (c.replacedMeanwhile) replaceSession(*m);
      return c.address;
    });
    EXPECT_EQ(probes, c.wantProbes) << c.name;
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.state, c.wantState) << c.name;
    EXPECT_EQ(r.ip, c.wantIP) << c.name;
    EXPECT_EQ(r.since.set, c.wantState == State::kConnected) << c.name;
  }
}

#ifdef __linux__

// A real "utun79": the test holds the tun device open, so the interface
// goes away with the descriptor, whatever happens to the test.
class TunnelInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
      GTEST_SKIP() << "needs root and /dev/net/tun to create the tunnel interface utun79";
    if (!vesk::testing::inPrivateHost(vesk::testing::PrivateHost::net))
      GTEST_SKIP() << "creates utun79: runs only in a network namespace of its own (one test a run, as ctest does)";
    if (if_nametoindex("utun79") != 0) GTEST_SKIP() << "utun79 exists already (a tunnel is up): not touching it";
    create();
  }

  void TearDown() override { remove(); }

  // The interface comes with the open tun device and goes with it.
  void create() {
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "utun79", IFNAMSIZ - 1);
    if (ioctl(fd_, TUNSETIFF, &ifr) != 0) GTEST_SKIP() << "cannot create utun79: " << std::strerror(errno);
    // Only the traffic the test sends should cross the interface.
    ip({"link", "set", "utun79", "up"});
  }
  void remove() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  static void ip(std::vector<std::string> args) {
    vesk::process::Launch launch;
    launch.program = "ip";
    launch.args = std::move(args);
    auto out = vesk::process::run(launch, std::chrono::seconds(10));
    ASSERT_TRUE(out && out->state.success()) << (out ? out->output : out.error().message());
  }
  static void addAddress(const std::string& cidr) { ip({"addr", "add", cidr, "dev", "utun79"}); }

  // Sends one datagram out of the interface to the peer, takes it off the
  // tun device and writes it back in, so both counters move by its size.
  std::size_t bounce(const char* peer) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, peer, &to.sin_addr);
    char payload[100] = {};
    EXPECT_EQ(sendto(s, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof payload));
    close(s);
    char pkt[2048];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // A guard against a hang, not a measurement.
      if (poll(&p, 1, 10000) != 1) {
        ADD_FAILURE() << "the datagram never reached the tun device";
        return 0;
      }
      ssize_t n = read(fd_, pkt, sizeof pkt);
      if (n <= 0) {
        ADD_FAILURE() << "read from the tun device failed";
        return 0;
      }
      if ((pkt[0] >> 4) != 4) continue;  // the kernel's own IPv6 chatter
      EXPECT_EQ(write(fd_, pkt, static_cast<std::size_t>(n)), n);
      return static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
};

TEST_F(TunnelInterface, SessionRoadFromConnectingToConnected) {
  if (auto why = steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
  auto m = Manager::NewWithoutMonitor();
  ManagerTestAccess r(*m);
  steps::connect(*m);

  // No IPv4 address yet: still connecting, but the counters are sampled.
  m->pollOnce();
  EXPECT_EQ(r.state, State::kConnecting);
  EXPECT_EQ(r.ip, "");
  EXPECT_FALSE(r.since.set);
  EXPECT_TRUE(r.prev.at.set);
  EXPECT_EQ(r.tput.downBps, 0);

  // The address appears: connected, with the start time, no latency yet.
  addAddress("198.51.100.79/24");
  m->pollOnce();
  EXPECT_EQ(r.state, State::kConnected);
  EXPECT_EQ(r.ip, "198.51.100.79");
  ASSERT_TRUE(r.since.set);
  EXPECT_EQ(r.latMs, 0);
  const auto since = r.since;
  const auto before = r.tput;
  EXPECT_GT(m->Snapshot().Since, 0);

  // Traffic moves the counters; the latency comes one cycle after the connect.
  std::size_t n = bounce("198.51.100.80");
  ASSERT_GT(n, 100u);
  m->pollOnce();
  EXPECT_GE(r.tput.rxBytes, before.rxBytes + n);
  EXPECT_GE(r.tput.txBytes, before.txBytes + n);
  EXPECT_GT(r.tput.downBps, 0);
  EXPECT_GT(r.tput.upBps, 0);
  EXPECT_GT(r.latMs, 0);
  EXPECT_EQ(r.since.wall, since.wall);
  EXPECT_EQ(r.since.mono, since.mono);

  // A changed address replaces the old one; the start time stays.
  ip({"addr", "flush", "dev", "utun79"});
  addAddress("198.51.100.81/24");
  m->pollOnce();
  EXPECT_EQ(r.ip, "198.51.100.81");
  EXPECT_EQ(r.since.mono, since.mono);
  m->Shutdown();
}

TEST_F(TunnelInterface, SessionEndedDuringTheProbesKeepsItsEnd) {
  if (auto why = steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
  addAddress("198.51.100.79/24");
  for (const State& start : {State::kConnecting, State::kConnected}) {
    auto m = Manager::NewWithoutMonitor();
    ManagerTestAccess r(*m);
    steps::connect(*m);
    if (start == State::kConnected) steps::connected(*m, "198.51.100.79");
    // The session's wait task settles the end while the cycle's last probe
    // runs (the ping when connected, the counters when connecting).
    auto end = [&m] { steps::disconnect(*m); };
    auto probes = linkProbes::system();
    if (start == State::kConnected)
      probes.pingHost = [end, real = probes.pingHost](const std::string& server) {
        end();
        return real(server);
      };
    else
      probes.readCounters = [end, real = probes.readCounters](const std::string& iface) {
        end();
        return real(iface);
      };
    pollCycle(*m, probes);
    auto s = m->Snapshot();
    EXPECT_EQ(s.State, State::kDisconnected) << start;
    EXPECT_EQ(s.IP, "") << start;
    EXPECT_EQ(s.Since, 0) << start;
    EXPECT_EQ(s.RxBytes, 0u) << start;
    EXPECT_EQ(s.LatencyMs, 0) << start;
    std::lock_guard lk(r.mu);
    EXPECT_FALSE(r.prev.at.set) << start;
  }
}

// A loop on a thread of its own, as the client runs it.
struct Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};

  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
  // Returns once everything posted so far has run.
  void settle() {
    std::promise<void> done;
    boost::asio::post(io, [&done] { done.set_value(); });
    done.get_future().wait();
  }
};

// A bound on waiting for the loop, never a measure of speed.
bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The tick is an hour away in these tests: whatever changes, the kernel's
// notice changed it.
const monitorConfig kNoTick{std::chrono::hours(1), "ping"};

// The interface probes ask the kernel, which can keep them waiting (its
// routing lock, while a tunnel is set up); the loop answers meanwhile, on
// the tick and on a link event alike, and the answer is still taken.
TEST(Monitor, LoopAnswersWhileAProbeWaits) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  monitorConfig cfg{10ms, "ping", false, linkProbes{
      [gate](const std::string&) {
        std::unique_lock lk(gate->mu);
        ++gate->entered;
        gate->cv.notify_all();
        gate->cv.wait(lk, [&] { return gate->open; });
        return std::string("198.51.100.7");
      },
      [](const std::string&) { return std::optional<counters>(); },
      [](const std::string&) { return 0.0; }}};
  Loop loop;
  if (auto why = steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
  auto m = Manager::New(loop.io, cfg);
  loop.settle();
  steps::connect(*m);
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, 10s, [&] { return gate->entered > 0; }));
  }
  // Held by the probe, the loop would never run this.
  auto ran = std::make_shared<std::promise<void>>();
  boost::asio::post(loop.io, [ran] { ran->set_value(); });
  const bool answered = ran->get_future().wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the loop waited behind the interface probe";
  EXPECT_EQ(m->Snapshot().State, State::kConnecting);
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(eventually([&] { return m->Snapshot().State == State::kConnected; }));
  EXPECT_EQ(m->Snapshot().IP, "198.51.100.7");
  m->Shutdown();
}

TEST_F(TunnelInterface, AddressTurnsConnectingIntoConnectedBeforeTheNextTick) {
  Loop loop;
  if (auto why = steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
  auto m = Manager::New(loop.io, kNoTick);
  ManagerTestAccess r(*m);
  loop.settle();
  steps::connect(*m);
  const auto before = std::chrono::system_clock::now();
  addAddress("198.51.100.79/24");
  ASSERT_TRUE(eventually([&] { return m->Snapshot().State == State::kConnected; }));
  auto s = m->Snapshot();
  EXPECT_EQ(s.IP, "198.51.100.79");
  EXPECT_GE(s.Since, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  // The rates and the latency are the tick's: none yet.
  {
    std::lock_guard lk(r.mu);
    EXPECT_FALSE(r.prev.at.set);
  }
  EXPECT_EQ(s.LatencyMs, 0);
  m->Shutdown();
}

TEST_F(TunnelInterface, LinkRemovedWhileConnected) {
  Loop loop;
  if (auto why = steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
  auto m = Manager::New(loop.io, kNoTick);
  ManagerTestAccess r(*m);
  loop.settle();
  steps::connect(*m);
  addAddress("198.51.100.79/24");
  ASSERT_TRUE(eventually([&] { return m->Snapshot().State == State::kConnected; }));
  TimePoint since;
  {
    std::lock_guard lk(r.mu);
    since = r.since;
  }

  // The link goes away with its address: the session is the supervisor's
  // to end, so nothing changes until the child does. A link made again has
  // a new index; its address is still taken at once.
  const unsigned oldIndex = if_nametoindex("utun79");
  remove();
  create();
  ASSERT_NE(if_nametoindex("utun79"), oldIndex);
  addAddress("198.51.100.81/24");
  ASSERT_TRUE(eventually([&] { return m->Snapshot().IP == "198.51.100.81"; }));
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.state, State::kConnected);
    EXPECT_EQ(r.since.mono, since.mono);
    EXPECT_EQ(r.since.wall, since.wall);
  }
  m->Shutdown();
}

#endif  // __linux__

}  // namespace
