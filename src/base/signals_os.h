// The signals module's call that differs by system: one file per system
// (signals_linux.cpp, signals_darwin.cpp).
#pragma once

#include <signal.h>

namespace vesk::signals::os {

// Takes the one signal in `one` off this thread's pending signals. Called
// only when that signal is pending, so it must not wait.
void takePending(const sigset_t& one);

}  // namespace vesk::signals::os
