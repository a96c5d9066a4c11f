// Session control without a child: the refusals of Connect and
// Disconnect, the supervisor command as root, and a wait task whose child
// is no longer the session's.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/paths.h"
#include "vpn/manager.h"
#include "vpn/tail.h"

namespace vesk::vpn {
namespace {

TEST(SessionControl, RefusedConnectsChangeNothing) {
  auto m = Manager::NewWithoutMonitor();
  {
    std::lock_guard lk(m->mu);
    m->state = kError;
    m->errMsg = "Login failed.";
    m->server = "old.example.com";
    m->user = "old";
  }
  const std::string before = m->Snapshot().toJSON();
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
  {
    std::lock_guard lk(m->mu);
    m->state = kConnecting;
  }
  Status busy = m->Connect({"vpn.example.com", "alice", "pw", "123456", ""});
  // Either the search for openconnect or the state check refuses; the
  // session is never touched.
  ASSERT_FALSE(busy);
  EXPECT_EQ(m->Snapshot().State, kConnecting);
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
  auto m = Manager::NewWithoutMonitor();
  process::Launch t;
  t.program = "/bin/true";
  auto old = process::Child::start(t);
  ASSERT_TRUE(old);
  std::shared_ptr<process::Child> oldChild = std::move(*old);
  auto current = process::Child::start(t);
  ASSERT_TRUE(current);
  {
    std::lock_guard lk(m->mu);
    m->state = kConnecting;
    m->cmd = std::move(*current);
  }
  auto tail = std::make_shared<tailWriter>();
  tail->Write("Login failed\n");
  m->wait(oldChild, tail);
  EXPECT_EQ(m->Snapshot().State, kConnecting);
  EXPECT_EQ(m->Snapshot().Error, "");
}

}  // namespace
}  // namespace vesk::vpn
