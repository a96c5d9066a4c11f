#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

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
