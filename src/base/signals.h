// Signal sets and waits shared by the roles.
#pragma once

#include <signal.h>

namespace vesk::signals {

// SIGINT and SIGTERM: the two signals that ask the desktop role to
// disconnect and end.
sigset_t stopSet();

// Takes sig off this thread's pending signals if it is pending, without
// waiting (for a signal the thread holds blocked, such as the SIGPIPE a
// failed write to a dead child raised).
void discardPending(int sig);

}  // namespace vesk::signals
