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

// Tests that make accounts and sudo rules, or network links, run where a
// crash or a kill leaves nothing of them on the host: in a private mount
// namespace whose /etc is a copy on a memory file system that goes with
// the namespace, and for links in a private network namespace as well.
// The suite's main puts a run of one such test there (ctest runs one test
// a process); the fixtures skip anywhere else.
enum class PrivateHost { none, etc, net };
// What a run with these arguments (its --gtest_filter) needs.
PrivateHost privateHostFor(int argc, char** argv);
// Whether this process runs where `need` asks for (VESK_PRIVATE_HOST).
bool inPrivateHost(PrivateHost need);
// Re-runs this process there through unshare; returns only on failure.
void enterPrivateHost(PrivateHost need, char** argv);

}  // namespace vesk::testing
