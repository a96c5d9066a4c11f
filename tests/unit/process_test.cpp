#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace {

using vesk::process::Launch;

vesk::process::Output sh(const std::string& script, Launch launch = {}) {
  launch.program = "/bin/sh";
  launch.args = {"-c", script};
  auto out = vesk::process::run(std::move(launch), std::chrono::seconds(10));
  EXPECT_TRUE(out.has_value());
  return out.value_or(vesk::process::Output{});
}

TEST(Process, ExitTextsAndMergedOutput) {
  auto out = sh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(out.output, "out\nerr\n");
  EXPECT_EQ(out.state.text(), "exit status 3");
  EXPECT_FALSE(out.state.success());
  EXPECT_EQ(sh("kill -INT $$").state.text(), "signal: interrupt");
  EXPECT_EQ(sh("kill -TERM $$").state.text(), "signal: terminated");
  EXPECT_EQ(sh("kill -KILL $$").state.text(), "signal: killed");
  EXPECT_TRUE(sh("true").state.success());
}

TEST(Process, EnvironmentIsExactOrExtended) {
  Launch exact;
  exact.program = "/usr/bin/env";
  exact.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"};
  EXPECT_EQ(vesk::process::run(exact, std::chrono::seconds(10)).value().output, "PATH=/usr/bin:/bin\nLANG=C\n");

  setenv("VESK_TEST_INHERITED", "old", 1);
  Launch extended;
  extended.extraEnv = {"VESK_TEST_INHERITED=new", "SUDO_ASKPASS=/x"};
  EXPECT_EQ(sh("env | grep -c VESK_TEST_INHERITED; echo $VESK_TEST_INHERITED $SUDO_ASKPASS", extended).output,
            "1\nnew /x\n");
}

TEST(Process, ChildSeesOnlyItsStandardDescriptorsAndDefaultSignals) {
  int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  ASSERT_GE(leaked, 3);
  signal(SIGINT, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);

  auto out = sh("ls /proc/self/fd | sort -n | tr '\\n' ' '; grep -E '^(SigBlk|SigIgn)' /proc/self/status");
  // ls itself opens one descriptor for reading the folder.
  EXPECT_EQ(out.output.substr(0, 8), "0 1 2 3 ");
  EXPECT_EQ(out.output.find(" 4 "), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("SigBlk:\t0000000000000000"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("SigIgn:\t0000000000000000"), std::string::npos) << out.output;

  Launch keep;
  keep.ignoreSigpipe = true;
  EXPECT_NE(sh("grep SigIgn /proc/self/status", keep).output.find("SigIgn:\t0000000000001000"), std::string::npos);

  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  signal(SIGINT, SIG_DFL);
  close(leaked);
}

TEST(Process, StartFailuresAreErrors) {
  Launch s;
  s.program = "/nonexistent/openconnect";
  auto c = vesk::process::Child::start(s);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "fork/exec /nonexistent/openconnect: no such file or directory");
  s.program = "no-such-program-anywhere";
  EXPECT_FALSE(vesk::process::Child::start(s).has_value());

  // A failure in the child before exec (here: standard input from a
  // descriptor that is not open) is an error too, not a child that
  // "started" and exits at once.
  Launch badInput;
  badInput.program = "/bin/true";
  badInput.input = Launch::Input::Fd;
  badInput.inputFd = 1000;
  ::close(1000);
  c = vesk::process::Child::start(badInput);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "fork/exec /bin/true: bad file descriptor");
}

// A parent started with 0-2 closed gets its own pipes there; the child's
// descriptors must still end up where they belong.
TEST(Process, PipesThatSitOnTheStandardDescriptorsAreMovedSafely) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    ::close(0);
    ::close(1);
    ::close(2);
    auto in = vesk::process::makePipe();  // lands on 0 and 1
    if (!in || in->read.get() != 0 || in->write.get() != 1) std::_Exit(2);
    std::string got;
    Launch s;
    s.program = "/bin/sh";
    s.args = {"-c", "read line; echo \"got $line\"; echo err >&2"};
    s.input = Launch::Input::Fd;
    s.inputFd = in->read.get();
    s.output = Launch::Output::Sink;  // its pipe lands on 2 and above
    s.sink = [&](std::string_view d) { got.append(d); };
    auto c = vesk::process::Child::start(s);
    if (!c) std::_Exit(3);
    in->read.reset();
    if (!in->write.writeAll("hello\n")) std::_Exit(4);
    in->write.reset();
    if (!(*c)->wait().success()) std::_Exit(5);
    std::_Exit(got == "got hello\nerr\n" ? 0 : 6);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(Process, NoReaperIsLeftDetached) {
  Launch quick;
  quick.program = "/bin/true";
  {
    auto c = vesk::process::Child::start(quick);
    ASSERT_TRUE(c.has_value());
    (*c)->wait();
  }
  EXPECT_EQ(vesk::process::backgroundCount(), 0u) << "a finished child's reaper is joined with it";

  // A child still running when its Child goes keeps being reaped by a
  // thread on the background list, which the way out joins.
  auto p = vesk::process::makePipe();
  ASSERT_TRUE(p.has_value());
  Launch waiting;
  waiting.program = "/bin/cat";
  waiting.input = Launch::Input::Fd;
  waiting.inputFd = p->read.get();
  {
    auto c = vesk::process::Child::start(waiting);
    ASSERT_TRUE(c.has_value());
    p->read.reset();
  }
  EXPECT_EQ(vesk::process::backgroundCount(), 1u);
  p->write.reset();  // cat sees the end of its input and ends
  vesk::process::joinBackground();
  EXPECT_EQ(vesk::process::backgroundCount(), 0u);
}

TEST(Process, StdinPipeSignalsDeadlineAndNewSession) {
  auto p = vesk::process::makePipe();
  ASSERT_TRUE(p.has_value());
  std::mutex mu;
  std::string got;
  Launch s;
  s.program = "/bin/sh";
  s.args = {"-c", "read line; echo \"got $line\"; ps -o sid= -p $$ | tr -d ' '; cat >/dev/null; echo eof"};
  s.input = Launch::Input::Fd;
  s.inputFd = p->read.get();
  s.output = Launch::Output::Sink;
  s.sink = [&](std::string_view d) {
    std::lock_guard lk(mu);
    got.append(d);
  };
  s.newSession = true;
  auto c = vesk::process::Child::start(s);
  ASSERT_TRUE(c.has_value());
  p->read.reset();
  ASSERT_TRUE(p->write.writeAll("secret123456\n").has_value());
  EXPECT_FALSE((*c)->waitFor(std::chrono::milliseconds(100)).has_value());
  p->write.reset();  // end of input lets it finish
  auto st = (*c)->wait();
  EXPECT_TRUE(st.success());
  EXPECT_EQ(got, "got secret123456\n" + std::to_string((*c)->pid()) + "\neof\n");
  // A reaped child is never signalled: its process id may be reused.
  EXPECT_FALSE((*c)->signal(SIGKILL).has_value());

  Launch slow;
  slow.program = "/bin/sleep";
  slow.args = {"30"};
  auto out = vesk::process::run(slow, std::chrono::milliseconds(200));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->timedOut);
  EXPECT_EQ(out->state.text(), "signal: killed");
}

}  // namespace

namespace {

bool gone(pid_t pid) {
  std::string stat;
  char buf[512];
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n > 0) stat.assign(buf, static_cast<std::size_t>(n));
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z';
}

}  // namespace

// A process the child leaves behind with the output pipe open (an orphaned
// dialog) does not hold up wait(): everything the child wrote is there.
// And a child's whole session goes at once, what it started included.
TEST(Process, WaitTakesNoOrphanAlongAndASessionGoesWhole) {
  std::mutex mu;
  std::string out;
  vesk::process::Launch l;
  l.program = "/bin/sh";
  l.args = {"-c", "sleep 3600 & echo $!; echo done"};
  l.output = vesk::process::Launch::Output::Sink;
  l.sink = [&](std::string_view s) {
    std::lock_guard lk(mu);
    out.append(s);
  };
  auto child = vesk::process::Child::start(l);
  ASSERT_TRUE(child);
  EXPECT_TRUE((*child)->wait().success());
  const pid_t orphan = std::stoi(out);
  EXPECT_FALSE(gone(orphan)) << "the orphan holds the pipe while wait() returned";
  EXPECT_EQ(out.substr(out.find('\n') + 1), "done\n");
  ::kill(orphan, SIGKILL);

  l.args = {"-c", "sleep 3600 & echo $!; exec sleep 3600"};
  l.newSession = true;
  out.clear();
  auto session = vesk::process::Child::start(l);
  ASSERT_TRUE(session);
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(mu);
      if (out.find('\n') != std::string::npos) break;
    }
    usleep(10000);
  }
  const pid_t started = std::stoi(out);
  EXPECT_TRUE((*session)->signalSession(SIGKILL));
  EXPECT_EQ((*session)->wait().text(), "signal: killed");
  // Sent before wait() returned; the system reaps the orphan in its time.
  for (int i = 0; i < 500 && !gone(started); ++i) usleep(10000);
  EXPECT_TRUE(gone(started));
}
