// The supervisor role as a process: the built binary, copied into a bundle
// beside a fake openconnect, started with "__oc-run".
#include <gtest/gtest.h>

#include "fixture.h"
#include "vpn/params.h"

namespace vesk::testing {
namespace {

const std::string kUsage =
    "vesk-vpn-gui __oc-run: usage: __oc-run --server=HOST[:PORT] --user=NAME [--servercert=PIN]\n";

struct Supervisor {
  std::unique_ptr<Proc> p;
  Supervisor(const Bundle& b, std::vector<std::string> args, bool withStdin = true,
             std::vector<std::string> extraEnv = {}) {
    process::Launch launch;
    launch.program = b.exe;
    launch.args = {"__oc-run"};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.extraEnv = std::move(extraEnv);
    p = Proc::start(std::move(launch), withStdin);
  }
  process::ExitState wait() { return p->child->wait(); }
};

TEST(Supervisor, RefusesBadCommandLinesWithoutStarting) {
  Bundle b;
  std::string badServer = vpn::Options{"no such host", "alice", "", "", ""}.Validate().error().message();
  struct Case {
    std::vector<std::string> args;
    std::string stderrText;
    int status;
  } cases[] = {
      {{}, "vesk-vpn-gui __oc-run: the server is required\n", 2},
      {{"--server=vpn.example.com", "--user=alice", "extra"}, kUsage, 2},
      {{"-h"}, kUsage, 2},
      {{"--server=vpn.example.com", "--nope=1"}, kUsage, 2},
      {{"--server=vpn.example.com", "--user"}, kUsage, 2},
      {{"--server=no such host", "--user=alice"}, "vesk-vpn-gui __oc-run: " + badServer + "\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    Supervisor s(b, c.args, false);
    auto st = s.wait();
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, c.status);
    EXPECT_EQ(s.p->output(), c.stderrText);
  }
  EXPECT_FALSE(b.has("argv")) << "openconnect must not be started";
}

TEST(Supervisor, EmptyStandardInputStartsNothing) {
  Bundle b;
  Supervisor s(b, {"--server=vpn.example.com", "--user=alice"});
  s.p->closeStdin();
  auto st = s.wait();
  EXPECT_EQ(st.code, 2);
  EXPECT_EQ(s.p->output(), "vesk-vpn-gui __oc-run: no password on stdin\n");
  EXPECT_FALSE(b.has("argv"));
}

// Exactly the arguments, the two environment entries and the credential
// line; the end of standard input interrupts openconnect, whose status 0
// becomes the supervisor's.
TEST(Supervisor, RunsOpenconnectExactlyAndInterruptsItAtEndOfInput) {
  Bundle b;
  fs::create_directories(b.root / "Resources/openconnect/etc");
  writeFile(b.root / "Resources/openconnect/etc/vpnc-script", "#!/bin/sh\n");
  writeFile(b.root / "Resources/openconnect/etc/cacert.pem", "");
  b.mode("wait");
  const std::string pin = "pin-sha256:qwnLtb8UCSFVDSGrd/b8T3q/8RgpGQtJt/XoICBQ5wI=";
  Supervisor s(b, {"-server", "ignored.example.com", "--server=vpn.example.com:4443", "--user=alice", "--servercert=" + pin},
               true, {"VESK_LEAK=1", "LANG=de_DE.UTF-8"});
  s.p->send("s3cret!654321\nanything after the line\n");
  ASSERT_TRUE(waitUntil([&] { return b.ready(); }));
  EXPECT_FALSE(b.interrupted()) << "openconnect runs undisturbed while the pipe is open";

  std::string etc = b.root.path + "/Resources/openconnect/etc/";
  EXPECT_EQ(lines(b.record("argv")),
            (std::vector<std::string>{"--protocol=anyconnect", "--user=alice", "--passwd-on-stdin", "--non-inter",
                                      "--interface=utun79", "--script=" + etc + "vpnc-script",
                                      "--cafile=" + etc + "cacert.pem", "--servercert=" + pin, "--",
                                      "vpn.example.com:4443"}));
  EXPECT_EQ(lines(b.record("env")), (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"}));
  EXPECT_EQ(b.record("stdin"), "s3cret!654321\n");

  s.p->closeStdin();
  auto st = s.wait();
  EXPECT_TRUE(b.interrupted());
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(s.p->output(), "");
}

// A line longer than the reader's buffer reaches openconnect unchanged,
// and nothing after its line feed does.
TEST(Supervisor, PassesALongCredentialLineAsRead) {
  const std::string line = std::string(10000, 'p') + "123456\n";
  Bundle b;
  b.mode("wait");
  Supervisor s(b, {"--server=vpn.example.com", "--user=alice"});
  s.p->send(line + "more\n");
  ASSERT_TRUE(waitUntil([&] { return b.ready(); }));
  EXPECT_TRUE(b.record("stdin") == line) << "got " << b.record("stdin").size() << " bytes";
  EXPECT_EQ(lines(b.record("argv")).size(), 7u) << "no bundled files, no pin";
  s.p->closeStdin();
  EXPECT_EQ(s.wait().code, 0);
}

// Input that ends right after the credential line, with or without its
// line feed, starts openconnect and interrupts it at once: so soon that it
// may die of the signal before it could set a handler (status 255).
TEST(Supervisor, InterruptsAtOnceWhenInputEndsAfterTheLine) {
  for (const std::string sent : {"pw123456\n", "no-line-feed999"}) {
    SCOPED_TRACE(sent);
    Bundle b;
    b.mode("wait");
    Supervisor s(b, {"--server=vpn.example.com", "--user=alice"});
    s.p->send(sent);
    s.p->closeStdin();
    auto st = s.wait();
    ASSERT_TRUE(st.exited);
    if (st.code == 0) {
      EXPECT_TRUE(b.interrupted());
      EXPECT_EQ(b.record("stdin"), sent);
    } else {
      EXPECT_EQ(st.code, 255);
    }
    EXPECT_EQ(s.p->output(), "");
  }
}

// After the credential line, each line that is exactly "reconnect" becomes
// one SIGUSR2 for openconnect; every other line (a near miss, a line far
// longer than the reader's buffer, one split across writes) is dropped,
// and the end of input still stops it.
TEST(Supervisor, TurnsReconnectLinesIntoSigusr2) {
  Bundle b;
  b.mode("wait");
  Supervisor s(b, {"--server=vpn.example.com", "--user=alice"});
  s.p->send("pw123456\n");
  ASSERT_TRUE(waitUntil([&] { return b.ready(); }));
  // Each step waits for its signal: two signals in flight at once would
  // reach the fake as one.
  s.p->send("reconnects\n reconnect\nRECONNECT\n" + std::string(9000, 'x') + "reconnect\nreconnect\nrecon");
  ASSERT_TRUE(waitUntil([&] { return b.reconnects() == 1; })) << b.record("events");
  s.p->send("nect\n\nreconnect");
  ASSERT_TRUE(waitUntil([&] { return b.reconnects() == 2; })) << b.record("events");
  EXPECT_FALSE(b.interrupted());
  s.p->send("\n");
  ASSERT_TRUE(waitUntil([&] { return b.reconnects() == 3; })) << b.record("events");
  s.p->closeStdin();
  auto st = s.wait();
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(b.record("events"), "USR2\nUSR2\nUSR2\nINT\n");
  EXPECT_EQ(b.record("stdin"), "pw123456\n");
}

TEST(Supervisor, KillsOpenconnectThatIgnoresTheInterrupt) {
  Bundle b;
  b.mode("ignore");
  Supervisor s(b, {"--server=vpn.example.com", "--user=alice"});
  s.p->send("pw\n");
  ASSERT_TRUE(waitUntil([&] { return b.ready(); }));
  s.p->closeStdin();
  ASSERT_TRUE(waitUntil([&] { return b.interrupted(); }));
  EXPECT_TRUE(alive(b.fakePid())) << "SIGINT alone does not end it";
  auto st = s.wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 255);
  EXPECT_FALSE(alive(b.fakePid()));
}

// openconnect's own end ends the supervisor with its status, although the
// credential pipe is still open.
TEST(Supervisor, PassesOpenconnectsExitStatusThrough) {
  Bundle b;
  b.mode("exit3", "Failed to connect to host vpn.example.com\n");
  Supervisor s(b, {"--server=vpn.example.com", "--user=alice"});
  s.p->send("pw\n");
  auto st = s.wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 3);
  EXPECT_FALSE(b.interrupted());
  EXPECT_EQ(s.p->output(), "Failed to connect to host vpn.example.com\n");
}

}  // namespace
}  // namespace vesk::testing
