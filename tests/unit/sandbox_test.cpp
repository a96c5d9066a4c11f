// The suites' own guard: tests run only in the private environment of
// tests/keyring-session, never against a real user's home or keyring.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/process.h"
#include "common/sandbox.h"

// Checks the guard that keeps the suites inside a private environment, in two ways. The first test
// calls sandboxProblem directly with a made-up environment and a made-up real home, so no variable
// of the running process is changed. The second starts this same binary as a child without
// VESK_TEST_SANDBOX and reads its exit code and output, which shows that the guard is wired into
// the program's start and spares the listing of tests.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a fresh temporary folder for one scope; path is empty when it could not be created.
struct Folder {
  std::string path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "vesk-sandbox-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl itself, so tmpl holds the real path
    // afterwards.
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, which in a destructor would end
    // the program. Symlinks are removed, not followed, so link-out does not lead the removal into
    // the other folder.
    fs::remove_all(path, ec);
  }
};

TEST(Sandbox, OnlyThePrivateHomeAndBusPass) {
  // Two sibling folders: box plays the sandbox, elsewhere any place outside it.
  Folder box, elsewhere;
  ASSERT_FALSE(box.path.empty());
  const std::string s = box.path, r = elsewhere.path;
  fs::create_directories(s + "/home");
  // The link's own path begins with the sandbox's path but resolves outside it, so a guard that
  // compared only the text would let it pass.
  fs::create_symlink(r, s + "/link-out");
  const std::map<std::string, std::string> base = {
      {"VESK_TEST_SANDBOX", s},
      {"HOME", s + "/home"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + s + "/bus"},
      {"VESK_TEST_BUS", "unix:path=" + s + "/bus"},
  };
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> change;  // nullopt: unset
    // A fragment of the expected message, not necessarily the whole of it.
    std::string problem;                                        // empty: runs
    // Empty stands for the outside folder r. Only the "real home" row sets it, to the very HOME
    // that the first row accepts.
    std::string realHome = "";
  } cases[] = {
      {"private home and bus", {}, ""},
      {"HOME is the sandbox itself", {{"HOME", s}}, ""},
      {"XDG folders inside", {{"XDG_CONFIG_HOME", s + "/home/.config"}, {"XDG_RUNTIME_DIR", s + "/run"}}, ""},
      {"no sandbox", {{"VESK_TEST_SANDBOX", std::nullopt}}, "VESK_TEST_SANDBOX is not set"},
      {"sandbox missing", {{"VESK_TEST_SANDBOX", s + "/missing"}}, "is not an absolute path to a folder"},
      {"sandbox relative", {{"VESK_TEST_SANDBOX", "tmp"}}, "is not an absolute path to a folder"},
      {"sandbox is the root", {{"VESK_TEST_SANDBOX", "/"}, {"HOME", r}}, "is the root folder"},
      {"HOME unset", {{"HOME", std::nullopt}}, "HOME \"\" is not inside the sandbox"},
      {"HOME outside", {{"HOME", r}}, "HOME \"" + r + "\" is not inside the sandbox"},
      {"HOME leaves through ..", {{"HOME", s + "/home/../.."}}, "is not inside the sandbox"},
      {"HOME leaves through a link", {{"HOME", s + "/link-out"}}, "is not inside the sandbox"},
      {"HOME is the real home", {}, "is the user's real home", s + "/home"},
      {"XDG_DATA_HOME outside", {{"XDG_DATA_HOME", r + "/.local/share"}}, "XDG_DATA_HOME \"" + r},
      {"XDG_RUNTIME_DIR outside", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "XDG_RUNTIME_DIR \"/run/user/1000\""},
      {"no bus of its own", {{"VESK_TEST_BUS", std::nullopt}}, "the session bus is not the sandbox's own"},
      {"the user's bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}},
       "the session bus is not the sandbox's own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::optional<std::string>> env(base.begin(), base.end());
    // A nullopt keeps its key in the map, and the lookup below turns it into a null pointer, just
    // as getenv answers for an unset variable.
    for (const auto& [k, v] : c.change) env[k] = v;
    const auto problem = vesk::testing::sandboxProblem(
        [&](const char* name) -> const char* {
          auto it = env.find(name);
          // The pointer refers to the string inside env, which stays unchanged until the row is
          // done.
          return it != env.end() && it->second ? it->second->c_str() : nullptr;
        },
        c.realHome.empty() ? r : c.realHome);
    // An empty fragment needs its own branch: find("") matches at 0 in any text, so the other
    // check would pass whatever the guard said.
    if (c.problem.empty())
      EXPECT_EQ(problem, "");
    else
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
}

// This very binary, started outside the sandbox, runs no test and says
// why; listing its tests, as the build does, still works.
TEST(Sandbox, SuiteRefusesOutsideItsSandbox) {
  std::vector<std::string> env;
  // The "=" in the prefix limits the removal to this one variable; a longer name that starts the
  // same way is kept.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("VESK_TEST_SANDBOX=")) env.emplace_back(*e);
  auto run = [&](std::string arg) {
    vesk::process::Launch launch;
    // Names the running executable whatever path it was started from.
    launch.program = "/proc/self/exe";
    launch.args = {std::move(arg)};
    // Copied, not moved, as the lambda runs twice with the same environment.
    launch.env = env;
    launch.output = vesk::process::Launch::Output::Sink;
    return vesk::process::run(std::move(launch), 60s);
  };
  // The filter names the other test, so a guard that failed to refuse would not make the child
  // start children of its own.
  auto refused = run("--gtest_filter=Sandbox.OnlyThePrivateHomeAndBusPass");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->state.exited);
  // GoogleTest's own result for failed tests is 1, so 2 tells a refusal from a run that went
  // wrong.
  EXPECT_EQ(refused->state.code, 2) << refused->output;
  EXPECT_NE(refused->output.find("refusing to run outside the test sandbox: VESK_TEST_SANDBOX is not set"),
            std::string::npos)
      << refused->output;
  EXPECT_NE(refused->output.find("tests/keyring-session"), std::string::npos);
  // GoogleTest prints this mark when a test begins; its absence shows that none was started.
  EXPECT_EQ(refused->output.find("[ RUN      ]"), std::string::npos) << refused->output;

  auto listed = run("--gtest_list_tests");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->state.success()) << listed->output;
  // The exit code alone would also fit a child that printed nothing, so a known test name is
  // looked for.
  EXPECT_NE(listed->output.find("OnlyThePrivateHomeAndBusPass"), std::string::npos) << listed->output;
}

}  // namespace
