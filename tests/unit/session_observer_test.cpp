// The session's observer, which the window's status item follows: told
// once of each change of the state, the address or the failure reason,
// never of a tick that changed none of them, and never under the record's
// lock.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "vpn/manager.h"
#include "vpn/stats.h"
#include "vpn/tail.h"
#include "support/manager_access.h"
#include "support/session_steps.h"

namespace vesk::vpn {
namespace {

struct Heard {
  State state;
  std::string ip, error;
  bool operator==(const Heard&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Heard& h) {
  return os << h.state << " ip=" << h.ip << " error=" << h.error;
}

// What the observer heard. A session's end is told from its wait thread,
// after the state has changed, so the test reads it under a lock of its own.
struct Ear {
  std::mutex mu;
  std::vector<Heard> heard;
  std::vector<Heard> get() {
    std::lock_guard lk(mu);
    return heard;
  }
};

// Records what the observer hears, checking each time that mu is free: an
// observer that reads the session (as the item does) must never deadlock.
std::shared_ptr<Ear> listen(Manager& m) {
  auto ear = std::make_shared<Ear>();
  m.setObserver([&m, ear](const Snapshot& s) {
    ManagerTestAccess r(m);
    EXPECT_TRUE(r.mu.try_lock()) << "called under mu";
    r.mu.unlock();
    std::lock_guard lk(ear->mu);
    ear->heard.push_back({s.State, s.IP, s.Error});
  });
  return ear;
}

TEST(SessionObserver, HearsLinkChangesButNotPlainTicks) {
  if (auto why = steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
  auto m = Manager::NewWithoutMonitor();
  steps::connect(*m);
  auto heard = listen(*m);
  // The change hook (the status stream's) hears every tick of a live
  // session: its figures and time move even when nothing else does.
  int ticks = 0;
  m->setChangeHook([&] { ++ticks; });
  std::string address;
  linkProbes probes{[&](const std::string&) { return address; },
                    [](const std::string&) { return std::optional<counters>(counters{1, 2, TimePoint::now()}); },
                    [](const std::string&) { return 20.0; }};
  struct Step {
    const char* what;
    std::string address;
    std::vector<Heard> heard;  // in total, after the step
  } steps[] = {
      {"no address yet", "", {}},
      {"the address comes", "10.0.0.1", {{State::kConnected, "10.0.0.1", ""}}},
      {"the same address, new figures", "10.0.0.1", {{State::kConnected, "10.0.0.1", ""}}},
      {"the address goes for a tick", "", {{State::kConnected, "10.0.0.1", ""}}},
      {"a new address", "10.0.0.2", {{State::kConnected, "10.0.0.1", ""}, {State::kConnected, "10.0.0.2", ""}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    address = s.address;
    pollCycle(*m, probes);
    EXPECT_EQ(heard->get(), s.heard);
  }
  EXPECT_EQ(ticks, 5);
  m->setChangeHook(nullptr);
  m->setObserver(nullptr);
  m->Shutdown();
}

TEST(SessionObserver, HearsTheEndOfTheSessionOnceAndNothingAfterRemoval) {
  if (auto why = steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
  auto m = Manager::NewWithoutMonitor();
  struct Case {
    bool stopRequested;
    Heard heard;
  } cases[] = {
      {false, {State::kError, "", "Login failed."}},
      {true, {State::kDisconnected, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopRequested);
    std::shared_ptr<process::Child> child = steps::connect(*m, "Login failed.\n");
    steps::connected(*m);
    auto heard = listen(*m);
    if (c.stopRequested)
      steps::disconnect(*m);
    else
      steps::serverEnds(*m);
    ASSERT_TRUE(steps::eventually([&] { return !heard->get().empty(); })) << "the end was not told";
    EXPECT_EQ(heard->get(), std::vector<Heard>{c.heard});
    auto tail = std::make_shared<tailWriter>();
    tail->Write("Login failed.\n");
    // A wait task of a child that is no longer the session's is silent.
    m->wait(child, tail);
    EXPECT_EQ(heard->get().size(), 1u);
  }

  auto heard = listen(*m);
  m->setObserver(nullptr);
  steps::connect(*m);
  linkProbes up{[](const std::string&) { return std::string("10.0.0.9"); },
                [](const std::string&) { return std::optional<counters>(); }, [](const std::string&) { return 0.0; }};
  pollCycle(*m, up);
  EXPECT_EQ(m->Snapshot().State, State::kConnected);
  EXPECT_TRUE(heard->get().empty());
  m->Shutdown();
}

}  // namespace
}  // namespace vesk::vpn
