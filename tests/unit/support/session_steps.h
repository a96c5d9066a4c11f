// Moves a session record through its public operations only, so that a
// test sees the record as the client leaves it. As root a session's child
// is this test binary standing in for the supervisor (see
// session_control_test.cpp): it holds the session until its input ends,
// and a SIGTERM ends it the way a server does; as an ordinary user the
// child would go through sudo, so tests that need a session skip.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/manager_access.h"
#include "vpn/detect.h"
#include "vpn/manager.h"

namespace vesk::vpn::steps {

// Why no session can be started here; empty when one can.
inline std::string whyNoSession() {
  if (geteuid() != 0) return "as an ordinary user the session child goes through sudo";
  if (!findOpenconnect()) return "Connect needs an openconnect to find";
  return {};
}

// A bound on waiting for what the session's own threads settle, never a
// measure of speed.
inline bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline Options standardOptions() { return {"127.0.0.1", "alice", "pw", "123456", ""}; }

// The session's child as the record holds it now (null when none runs).
inline std::shared_ptr<process::Child> childOf(Manager& m) {
  ManagerTestAccess r(m);
  std::lock_guard lk(r.mu);
  return r.cmd;
}

// Connect: the session is "connecting" and its child runs. The child prints
// says (whole lines) once it has read its credentials; the call returns
// when the session log holds them.
inline std::shared_ptr<process::Child> connect(Manager& m, const std::string& says = "",
                                               Options opts = standardOptions()) {
  if (!says.empty()) setenv("VESK_TEST_SAY", says.c_str(), 1);
  Status st = m.Connect(opts);
  unsetenv("VESK_TEST_SAY");
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  if (!st) return nullptr;
  if (!says.empty()) {
    const std::size_t lines = static_cast<std::size_t>(std::count(says.begin(), says.end(), '\n'));
    EXPECT_TRUE(eventually([&] { return m.Log().lines.size() >= lines; })) << "the child never said its lines";
  }
  return childOf(m);
}

// The link monitor finds the tunnel's address: "connecting" turns "connected".
inline void connected(Manager& m, const std::string& address = "10.0.0.1") {
  m.linkApply(childOf(m), address, std::nullopt, 0);
  EXPECT_EQ(m.Snapshot().State, State::kConnected);
}

// The child ends unasked, as when the server ends the session: "error",
// with the last line the child said.
inline void serverEnds(Manager& m) {
  auto child = childOf(m);
  ASSERT_TRUE(child) << "no session runs";
  ASSERT_TRUE(child->signal(SIGTERM));
  ASSERT_TRUE(eventually([&] { return m.Snapshot().State == State::kError; }));
}

// The user's end: Disconnect, and the child gone.
inline void disconnect(Manager& m) {
  ASSERT_TRUE(m.Disconnect());
  ASSERT_TRUE(eventually([&] { return m.Snapshot().State == State::kDisconnected; }));
}

}  // namespace vesk::vpn::steps
