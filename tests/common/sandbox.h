// The suites create, change and delete settings files and keyring items,
// so they run only in their private environment, the one tests/keyring-session
// makes: a scratch HOME inside a sandbox folder and a session bus of their
// own with a throw-away keyring.
#pragma once

#include <functional>
#include <string>

namespace vesk::testing {

using Getenv = std::function<const char*(const char*)>;

// Why the environment read through env is not the suites' sandbox, or an
// empty text when it is, as `tests/keyring-session --check` says. realHome is the
// user's home from the password database, which a sandbox's HOME must never
// be.
std::string sandboxProblem(const Getenv& env, const std::string& realHome);

}  // namespace vesk::testing
