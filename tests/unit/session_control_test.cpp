// Session control: the refusals of Connect and Disconnect, the supervisor
// command as root, a wait task whose child is no longer the session's, and
// the shutdown of a record with a session and its monitor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "base/paths.h"
#include "vpn/detect.h"
#include "vpn/manager.h"
#include "vpn/monitor.h"
#include "vpn/tail.h"
#include "support/manager_access.h"
#include "support/temp_dir.h"
#include "support/session_steps.h"

namespace vesk::vpn {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// As root the record starts "<this binary> __oc-run ..." for a session.
// Started that way, this test binary stands in for the supervisor before
// any test runs: it holds the session until its input ends, as the real
// one does, prints what VESK_TEST_SAY holds once it has the credential
// line, and answers each `reconnect` line after that with what openconnect
// prints for a reconnect that works (once the file VESK_TEST_HEAL_GATE
// names exists, when it names one). A SIGTERM ends it as a server would.
const bool kStandIn = [] {
  std::string cmdline = readAll("/proc/self/cmdline");
  auto first = cmdline.find('\0');
  if (first == std::string::npos || cmdline.compare(first + 1, 9, std::string("__oc-run\0", 9)) != 0) return false;
  // As sudo does when it refuses: says why and ends without reading.
  if (const char* refuse = getenv("VESK_TEST_REFUSE")) {
    dprintf(2, "%s\n", refuse);
    _exit(1);
  }
  char buf[256];
  std::string pending;
  bool credentials = true;
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) {
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const bool reconnect = !credentials && pending.compare(0, nl, "reconnect") == 0;
      if (const char* says = getenv("VESK_TEST_SAY"); credentials && says)
        (void)!write(1, says, strlen(says));
      credentials = false;
      pending.erase(0, nl + 1);
      const std::string_view words =
          "Caller paused the connection\nUser requested reconnect\nCSTP connected. DPD 90, Keepalive 32400\n";
      if (reconnect) {
        // A test that looks at the session while it reconnects holds the
        // answer back until it has looked (the gate file exists), or has
        // ended without opening it.
        const pid_t test = getppid();
        if (const char* gate = getenv("VESK_TEST_HEAL_GATE"))
          for (int i = 0; i < 3000 && access(gate, F_OK) != 0 && getppid() == test; ++i) usleep(10000);
        (void)!write(1, words.data(), words.size());
      }
    }
  }
  _exit(0);
}();

std::set<std::string> ownThreads() {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) out.insert(e.path().filename());
  return out;
}

// The live children of this process.
std::set<pid_t> ownChildren() {
  std::set<pid_t> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    if (e.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readAll(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 4 || stat[close + 2] == 'Z') continue;
    if (std::atoi(stat.c_str() + stat.find(' ', close + 3) + 1) == getpid()) out.insert(std::stoi(e.path().filename()));
  }
  return out;
}

// The texts are the API's, byte for byte, and the moves are the session's
// only ones.
TEST(SessionState, TextsAndMoves) {
  const State all[] = {State::kDisconnected, State::kConnecting, State::kConnected, State::kError};
  const char* texts[] = {"disconnected", "connecting", "connected", "error"};
  // allowed[from][to], in the order of `all`.
  const bool allowed[4][4] = {
      {false, true, false, false},
      {true, false, true, true},
      {true, false, false, true},
      {false, true, false, false},
  };
  for (int from = 0; from < 4; ++from) {
    EXPECT_EQ(stateText(all[from]), texts[from]);
    Snapshot s;
    s.State = all[from];
    EXPECT_EQ(s.toJSON().rfind(std::string("{\"state\":\"") + texts[from] + "\",", 0), 0u) << s.toJSON();
    for (int to = 0; to < 4; ++to)
      EXPECT_EQ(allowedMove(all[from], all[to]), allowed[from][to]) << texts[from] << " to " << texts[to];
  }
}

TEST(SessionControl, RefusedConnectsChangeNothing) {
  if (auto why = steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(kStandIn);
  auto m = Manager::NewWithoutMonitor();
  // A failed session: its reason, server and user stay on show.
  steps::connect(*m, "Login failed.\n", {"old.example.com", "old", "pw", "1", ""});
  steps::serverEnds(*m);
  const std::string before = m->Snapshot().toJSON();
  ASSERT_NE(before.find(R"("state":"error","server":"old.example.com","username":"old","ip":"","error":"Login failed.")"),
            std::string::npos)
      << before;
  const std::string badServer = Options{"bad server", "alice", "pw", "1", ""}.Validate().error().message();
  struct Case {
    Options opts;
    std::string error;
  } cases[] = {
      {{"bad server", "alice", "pw", "1", ""}, badServer},
      {{"vpn.example.com", "alice", "", "123456", ""}, "AD password is required"},
      {{"vpn.example.com", "alice", "pw\nx", "123456", ""}, "the password and the one-time code cannot contain line breaks"},
      {{"vpn.example.com", "alice", "pw", "12\r34", ""}, "the password and the one-time code cannot contain line breaks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Status st = m->Connect(c.opts);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(m->Snapshot().toJSON(), before);
  }
  Status d = m->Disconnect();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "not connected");
  auto child = steps::connect(*m);
  const std::string connecting = m->Snapshot().toJSON();
  Status busy = m->Connect({"vpn.example.com", "alice", "pw", "123456", ""});
  ASSERT_FALSE(busy);
  EXPECT_EQ(m->Snapshot().toJSON(), connecting);
  EXPECT_EQ(steps::childOf(*m), child) << "the running session is never touched";
  m->Shutdown();
}

// The search a connect request starts ahead (beside its keyring read) is the
// one Connect answers with; the checks that come before the search still
// come first.
TEST(SessionControl, ASearchBegunAheadStandsInForConnectsOwn) {
  auto m = Manager::NewWithoutMonitor();
  const std::string before = m->Snapshot().toJSON();
  auto ahead = [](Result<std::string> r) {
    std::promise<Result<std::string>> p;
    p.set_value(std::move(r));
    return p.get_future();
  };
  const std::string notFound = "openconnect not found (as the search found)";
  struct Case {
    Options opts;
    std::string error;
  } cases[] = {
      {{"vpn.example.com", "alice", "", "123456", ""}, "AD password is required"},
      {{"vpn.example.com", "alice", "pw", "123456", ""}, notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Status st = m->Connect(c.opts, ahead(fail(notFound)));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(m->Snapshot().toJSON(), before);
  }
}

// A child that ends before its credentials are written (sudo refusing)
// gives the session's error with its own last line, not a failed write:
// the credentials here are larger than a pipe holds, so the write is
// still under way when the child goes.
TEST(SessionControl, AChildThatEndsBeforeItsCredentialsGivesItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "as an ordinary user the session child goes through sudo";
  if (!findOpenconnect()) GTEST_SKIP() << "Connect needs an openconnect to find";
  ASSERT_FALSE(kStandIn);
  auto m = Manager::NewWithoutMonitor();
  ASSERT_EQ(setenv("VESK_TEST_REFUSE", "sudo: a password is required", 1), 0);
  Options opts{"127.0.0.1", "alice", "", "123456", ""};
  opts.Password.append(std::string(1 << 20, 'p'));
  Status st = m->Connect(opts);
  unsetenv("VESK_TEST_REFUSE");
  ASSERT_TRUE(st) << st.error().message();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m->Snapshot().State != State::kError && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m->Snapshot().State, State::kError);
  EXPECT_EQ(m->Snapshot().Error, "sudo: a password is required");
  m->Shutdown();
}

TEST(SessionControl, CommandAsRootIsTheSupervisorItself) {
  if (geteuid() != 0) GTEST_SKIP() << "as an ordinary user the command goes through sudo";
  auto m = Manager::NewWithoutMonitor();
  const std::string self = *paths::executable();
  Command plain = m->command({"vpn.example.com:443", "alice", "pw", "1", ""});
  EXPECT_EQ(plain.program, self);
  EXPECT_EQ(plain.args, (std::vector<std::string>{"__oc-run", "--server=vpn.example.com:443", "--user=alice"}));
  EXPECT_TRUE(plain.extraEnv.empty());
  Command pinned = m->command({"vpn.example.com", "alice", "pw", "1", "pin-sha256:abc="});
  ASSERT_EQ(pinned.args.size(), 4u);
  EXPECT_EQ(pinned.args[3], "--servercert=pin-sha256:abc=");
}

TEST(SessionControl, WaitForAnOldChildChangesNothing) {
  if (auto why = steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(kStandIn);
  auto m = Manager::NewWithoutMonitor();
  process::Launch t;
  t.program = "/bin/true";
  auto old = process::Child::start(t);
  ASSERT_TRUE(old);
  std::shared_ptr<process::Child> oldChild = std::move(*old);
  steps::connect(*m);
  auto tail = std::make_shared<tailWriter>();
  tail->Write("Login failed\n");
  m->wait(oldChild, tail);
  EXPECT_EQ(m->Snapshot().State, State::kConnecting);
  EXPECT_EQ(m->Snapshot().Error, "");
  m->Shutdown();
}

// A reconnect is asked of a connected session only; it reads
// "reconnecting" from the moment the line is written until openconnect's
// words say the connection stands again, and the log says why it was asked.
TEST(SessionControl, AReconnectRequestReachesTheSupervisorAndHeals) {
  if (geteuid() != 0) GTEST_SKIP() << "as an ordinary user the session child goes through sudo";
  if (!findOpenconnect()) GTEST_SKIP() << "Connect needs an openconnect to find";
  ASSERT_FALSE(kStandIn);
  auto m = Manager::NewWithoutMonitor();
  ManagerTestAccess r(*m);
  EXPECT_FALSE(m->RequestReconnect("the network changed")) << "no session";
  // The child answers the reconnect only once the gate is open, so the
  // session is seen while it reconnects, however late this thread looks.
  vesk::testing::TempDir dir;
  const std::string gate = dir.path + "/open";
  ASSERT_EQ(setenv("VESK_TEST_HEAL_GATE", gate.c_str(), 1), 0);
  Status started = m->Connect({"127.0.0.1", "alice", "pw", "123456", ""});
  unsetenv("VESK_TEST_HEAL_GATE");
  ASSERT_TRUE(started);
  EXPECT_FALSE(m->RequestReconnect("the network changed")) << "still connecting";
  std::shared_ptr<process::Child> child;
  {
    std::lock_guard lk(r.mu);
    child = r.cmd;
  }
  m->linkApply(child, "10.201.0.50", std::nullopt, 0);
  // Two samples a second apart: 1000 bytes more is 8000 bit/s down.
  const TimePoint first = TimePoint::now();
  TimePoint second = first;
  second.mono += std::chrono::seconds(1);
  m->linkApply(child, "", counters{0, 2000, first}, 12.5);
  m->linkApply(child, "", counters{1000, 2000, second}, 0);
  ASSERT_EQ(m->Snapshot().State, State::kConnected);
  ASSERT_EQ(m->Snapshot().DownBps, 8000);

  ASSERT_TRUE(m->RequestReconnect("the network changed"));
  vpn::Snapshot s = m->Snapshot();
  EXPECT_TRUE(s.Reconnecting);
  EXPECT_EQ(s.State, State::kConnected);
  EXPECT_EQ(s.IP, "10.201.0.50");
  EXPECT_EQ(s.DownBps, 0);
  EXPECT_EQ(s.LatencyMs, 0) << "the last latency belongs to the lost connection";
  EXPECT_EQ(s.RxBytes, 1000u);
  std::ofstream{gate};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m->Snapshot().Reconnecting && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s = m->Snapshot();
  EXPECT_FALSE(s.Reconnecting) << "\"CSTP connected\" after the request heals it";
  EXPECT_EQ(s.LatencyMs, 12.5);
  auto lines = m->Log().lines;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "vesk-vpn-gui: the network changed — reconnecting"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "User requested reconnect"), lines.end());

  // A lost connection told by openconnect alone; words of another child
  // change nothing.
  m->heard(child, sessionWord::lost);
  EXPECT_TRUE(m->Snapshot().Reconnecting);
  m->heard(nullptr, sessionWord::healed);
  EXPECT_TRUE(m->Snapshot().Reconnecting);
  ASSERT_TRUE(m->Disconnect());
  EXPECT_FALSE(m->RequestReconnect("the machine woke from sleep")) << "a stop was asked for";
  end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m->Snapshot().State != State::kDisconnected && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s = m->Snapshot();
  EXPECT_EQ(s.State, State::kDisconnected);
  EXPECT_FALSE(s.Reconnecting);
  m->Shutdown();
}

TEST(SessionControl, ShutdownLeavesNoThreadAndNoChild) {
  if (geteuid() != 0) GTEST_SKIP() << "as an ordinary user the session child goes through sudo";
  if (!findOpenconnect()) GTEST_SKIP() << "Connect needs an openconnect to find";
  ASSERT_FALSE(kStandIn);
  const auto threadsBefore = ownThreads();
  const auto childrenBefore = ownChildren();
  {
    boost::asio::io_context loop;
    auto work = boost::asio::make_work_guard(loop);
    std::thread loopThread([&loop] { loop.run(); });
    // A short tick, so that the latency probe (and on a machine that
    // refuses ICMP sockets, its worker thread and ping) runs before the end.
    auto m = Manager::New(loop, monitorConfig{std::chrono::milliseconds(20), "ping"});
    ASSERT_TRUE(steps::connect(*m));
    EXPECT_EQ(ownChildren().size(), childrenBefore.size() + 1);
    steps::connected(*m);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m->Snapshot().LatencyMs == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(m->Snapshot().LatencyMs, 0);

    m->Shutdown();
    EXPECT_EQ(m->Snapshot().State, State::kDisconnected);
    Status again = m->Connect({"127.0.0.1", "alice", "pw", "123456", ""});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the client is shutting down");
    work.reset();
    loop.stop();
    loopThread.join();
  }
  EXPECT_EQ(ownChildren(), childrenBefore);
  // The process module's reaper of the child ends right after the child;
  // everything the record started was joined.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto noneLeft = [&] {
    auto now = ownThreads();
    return std::includes(threadsBefore.begin(), threadsBefore.end(), now.begin(), now.end());
  };
  while (!noneLeft() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(noneLeft());
}

}  // namespace
}  // namespace vesk::vpn
