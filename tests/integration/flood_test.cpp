// Floods of local connections that need no token, against the client in
// serve mode: it stays up, answers the authorised request while the flood
// holds, keeps its thread count, and gives back its descriptors and memory
// when the flood goes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "common/wire.h"
#include "fixture.h"

namespace vesk::testing {
namespace {

long statusField(pid_t pid, const std::string& field) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}
long entries(const std::string& dir) {
  std::error_code ec;
  return std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator());
}

struct Served {
  std::unique_ptr<Client> client;
  pid_t pid = 0;

  // The client started by a shell that first sets the descriptor limit.
  explicit Served(const std::string& ulimit) {
    process::Launch l;
    l.program = "/bin/sh";
    l.args = {"-c", ulimit + " && exec \"$0\" -serve", VESK_BINARY};
    client = Client::start(l);
    if (client) pid = client->proc->child->pid();
  }
  bool up() const { return client && alive(pid); }
  int authorisedStatus() {
    std::string got = roundTrip(client->port, "GET /api/status HTTP/1.1\r\nAuthorization: Bearer " + client->token +
                                                 "\r\nConnection: close\r\n\r\n");
    return got.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(got.substr(9, 3)) : 0;
  }
  long fds() const { return entries("/proc/" + std::to_string(pid) + "/fd"); }
  long threads() const { return entries("/proc/" + std::to_string(pid) + "/task"); }
  long rssKiB() const { return statusField(pid, "VmRSS"); }
};

class Flood : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The flood needs more descriptors than the usual soft limit.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
};

TEST_F(Flood, TheClientOutlastsEachFlood) {
  std::string lines = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 3'000'000; ++i) lines += "a: b\r\n";
  struct Case {
    std::string name;
    std::string ulimit;  // the client's descriptor limit at start
    int connections;
    std::string first;  // sent on each connection once it is open
    int drips;          // then this many single bytes, one round at a time
  } cases[] = {
      {"2,000 idle connections", "ulimit -Sn 1024", 2000, "", 0},
      {"200 headers sent a byte at a time", "ulimit -Sn 1024", 200, "G", 20},
      {"a byte on more connections than descriptors", "ulimit -n 128", 300, "G", 0},
      {"3,000,000 header lines", "ulimit -Sn 1024", 1, lines, 0},
      {"a burst of connects that close at once", "ulimit -Sn 1024", 500, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(c.ulimit);
    ASSERT_TRUE(s.up());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(s.authorisedStatus(), 200);
    const long fdsBefore = s.fds();
    const long rssBefore = s.rssKiB();

    std::vector<Wire> flood;
    for (int i = 0; i < c.connections; ++i) {
      flood.emplace_back(s.client->port);
      if (!c.first.empty()) flood.back().send(c.first);
      if (c.drips < 0) flood.pop_back();
    }
    for (int round = 0; round < c.drips; ++round)
      for (auto& w : flood) w.send("E");

    EXPECT_EQ(s.authorisedStatus(), 200);
    EXPECT_TRUE(s.up());
    EXPECT_LE(s.threads(), 8);
    EXPECT_LE(s.fds(), fdsBefore + 1100);

    flood.clear();
    EXPECT_TRUE(waitUntil([&] { return s.fds() <= fdsBefore; }, 15s)) << s.fds() << " > " << fdsBefore;
    EXPECT_EQ(s.authorisedStatus(), 200);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator holds freed memory back (quarantine, shadow),
    // so only a plain build can show the memory coming back. What stays is
    // the event loop's record of each descriptor it watched at once, about
    // 200 bytes apiece, kept for the next burst.
    EXPECT_LE(s.rssKiB(), rssBefore + 1024) << "RSS before " << rssBefore << " KiB";
#endif
    EXPECT_FALSE(s.client->proc->child->waitFor(0ms).has_value());
  }
}

TEST_F(Flood, TheListenBacklogIsTheSystemMaximum) {
  Served s("true");
  ASSERT_TRUE(s.up());
  // For a listening socket ss shows the backlog as its send queue.
  process::Launch l;
  l.program = "/usr/bin/ss";
  l.args = {"-ltnH", "sport = :" + std::to_string(s.client->port)};
  auto out = process::run(l, 10s);
  ASSERT_TRUE(out);
  std::istringstream in(out->output);
  std::string state, recvQ, sendQ;
  in >> state >> recvQ >> sendQ;
  long somaxconn = std::stol(readFile("/proc/sys/net/core/somaxconn"));
  EXPECT_EQ(std::stol(sendQ), std::min(somaxconn, 4096L)) << out->output;
}

}  // namespace
}  // namespace vesk::testing
