// The main of every GoogleTest suite: it runs tests only inside the
// sandbox (see sandbox.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/sandbox.h"

int main(int argc, char** argv) {
  // Listing the tests, as the build does to register them with ctest, runs
  // none of them.
  bool listing = false;
  for (int i = 1; i < argc; i++) listing = listing || std::string_view(argv[i]).starts_with("--gtest_list_tests");
  if (!listing) {
    const passwd* pw = getpwuid(getuid());
    const std::string problem = vesk::testing::sandboxProblem(std::getenv, pw && pw->pw_dir ? pw->pw_dir : "");
    if (!problem.empty()) {
      std::fprintf(stderr,
                   "%s: refusing to run outside the test sandbox: %s.\n"
                   "The tests create, change and delete settings files and keyring items. Run them through\n"
                   "tests/keyring-session (scripts/test does), which gives them a scratch HOME and a\n"
                   "private session bus with a throw-away keyring, e.g.\n"
                   "  tests/keyring-session %s\n",
                   argv[0], problem.c_str(), argv[0]);
      return 2;
    }
  }
  if (!listing && geteuid() == 0) {
    const auto need = vesk::testing::privateHostFor(argc, argv);
    if (!vesk::testing::inPrivateHost(need)) {
      vesk::testing::enterPrivateHost(need, argv);
      std::fprintf(stderr, "%s: cannot enter a private mount and network namespace (unshare)\n", argv[0]);
      return 2;
    }
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
