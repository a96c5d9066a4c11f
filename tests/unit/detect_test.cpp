/*
 * Tests how the openconnect program is located: a list of candidate paths is built from the
 * application's own location, each candidate is probed by running it, and the first that works is
 * returned. Extra arguments are then derived from files lying beside a bundled copy. Small shell
 * scripts, links and folders in a temporary tree stand in for real installations, so most outcomes
 * do not depend on what the machine has installed.
 */
#include "vpn/detect.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared in full, so any change to the wording has to be made here as well.
const std::string kNotFound =
    "openconnect not found \xE2\x80\x94 reinstall VESK Stormglider, or install it with your distribution's package "
    "manager (e.g. apt install openconnect)";

#if defined(__APPLE__)
const std::vector<std::string> kSystem = {"/opt/homebrew/bin/openconnect", "/usr/local/bin/openconnect"};
#else
// The order is part of the expectation, because the search takes the first candidate that works.
const std::vector<std::string> kSystem = {"/usr/sbin/openconnect", "/usr/bin/openconnect",
                                          "/usr/local/bin/openconnect"};
#endif

class Detect : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-detect-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char real[PATH_MAX];
    // The temporary folder may itself be reached through a link, as /tmp is on macOS. Candidate
    // paths come back resolved, so the root must be resolved too or equal places would compare as
    // different strings.
    ASSERT_NE(realpath(tmpl, real), nullptr);
    root_ = real;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  // A file with the given text and mode, its folders made as needed.
  std::string file(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
    std::string p = at(rel);
    fs::create_directories(fs::path(p).parent_path());
    {
      // The stream is closed before the file is used, since Linux refuses to execute a file that
      // is still open for writing.
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << text;
    }
    // Sets the exact mode whatever the creation mask is. The fatal ASSERT form cannot be used in a
    // function that returns a value.
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  }
  std::string program(const std::string& rel, const std::string& body) const {
    return file(rel, "#!/bin/sh\n" + body + "\n", 0755);
  }
  std::string folder(const std::string& rel) const {
    fs::create_directories(at(rel));
    return at(rel);
  }
  std::string link(const std::string& rel, const std::string& target) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    // The target is stored as given and need not exist, which is how the tests make dangling
    // links.
    fs::create_symlink(target, at(rel));
    return at(rel);
  }

  std::string root_;
};

TEST_F(Detect, CandidatesStartWithTheCopyBesideTheResolvedExecutable) {
  file("App/Contents/MacOS/vesk-vpn-gui", "", 0755);
  // The link sits in a different folder from the program. Were it not resolved, the first
  // candidate would lie under the root's own Resources folder instead of the one in App/Contents.
  std::string viaLink = link("bin/vesk", at("App/Contents/MacOS/vesk-vpn-gui"));

  std::vector<std::string> want = {at("App/Contents/Resources/openconnect/bin/openconnect")};
  want.insert(want.end(), kSystem.begin(), kSystem.end());
  EXPECT_EQ(vesk::vpn::detect::candidatesFor(viaLink), want);
  EXPECT_EQ(vesk::vpn::detect::candidatesFor(at("App/Contents/MacOS/./vesk-vpn-gui")), want);

  // A path that cannot be resolved is used as it is, cleaned.
  EXPECT_EQ(vesk::vpn::detect::candidatesFor(std::string("/nowhere/x/MacOS/app"))[0],
            "/nowhere/x/Resources/openconnect/bin/openconnect");

  // Without an own path there is no copy inside the application to try.
  EXPECT_EQ(vesk::vpn::detect::candidatesFor(std::nullopt), kSystem);
}

TEST_F(Detect, CandidatesOfThisProcess) {
  auto exe = vesk::paths::executable();
  ASSERT_TRUE(exe.has_value());
  // Built from wherever this test binary happens to run. No bundled copy has to exist there,
  // because listing candidates does not check them.
  std::vector<std::string> want = {
      vesk::paths::join({vesk::paths::dir(*exe), "..", "Resources", "openconnect", "bin", "openconnect"})};
  want.insert(want.end(), kSystem.begin(), kSystem.end());
  EXPECT_EQ(vesk::vpn::candidates(), want);
}

// In the strict script, $$ is the shell's own process id. The descriptors are looked up through it
// because readlink runs as a separate process whose output is a pipe. Exit codes 3 and 4 tell a
// wrong argument from a wrong descriptor when the script is run by hand; the probe answers false
// to both.
TEST_F(Detect, ProbeAnswersOnlyForACleanExitToVersion) {
  // Succeeds only when called with exactly "--version" and fds 0-2 on the
  // null device, as the probe promises.
  std::string strict = program("strict",
                               "[ \"$#\" = 1 ] && [ \"$1\" = --version ] || exit 3\n"
                               "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 4; done\n"
                               "exit 0");
  struct Case {
    std::string path;
    bool want;
  };
  // The "plain" script would exit with 0 if it could be started, so only its missing execute bit
  // makes it fail. The garbage literal is split after \x7F because the following E would otherwise
  // be read as a further hex digit.
  const std::vector<Case> cases = {
      {strict, true},
      {link("strict-link", strict), true},
      {program("fails", "exit 1"), false},
      {program("killed", "kill -9 $$"), false},
      {file("plain", "#!/bin/sh\nexit 0\n", 0644), false},  // not executable
      {file("garbage", "\x7F" "ELF garbage", 0755), false},
      {folder("a-dir"), false},
      {at("missing"), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vesk::vpn::runs(c.path), c.want) << c.path;
}

TEST_F(Detect, ProbePastItsDeadlineIsKilled) {
  std::string pidFile = at("pid");
  // exec replaces the shell with sleep under the same process id, so the number in the file is
  // that of the process still running at the deadline. Without it, sleep would be a child with
  // another id.
  std::string slow = program("slow", "echo $$ > '" + pidFile + "'\nexec sleep 60");
  EXPECT_FALSE(vesk::vpn::detect::runsWithin(slow, 300ms));

  std::ifstream in(pidFile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // Killed and reaped: the process id names nothing any more.
  EXPECT_EQ(kill(pid, 0), -1);
  // Signal 0 delivers nothing and only asks whether the process exists. One that was killed but
  // not yet waited for would still be found, so ESRCH shows that the probe also collected it.
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Detect, SearchSkipsWhatDoesNotWorkAndReturnsACleanPath) {
  program("ok", "exit 0");
  link("ok-link", at("ok"));
  folder("sub");
  // Four unusable entries come first: missing, a folder, a failing program and a dangling link.
  // The fifth works through a link, so the plain "ok" after it must not be reached. The result
  // loses the "/./sub/.." detour but keeps the link's name and is not resolved to its target.
  const std::vector<std::string> list = {
      at("missing"),
      folder("dir"),
      program("fails", "exit 1"),
      link("dangling", at("nothing-here")),
      root_ + "/./sub/../ok-link",
      at("ok"),
  };
  auto found = vesk::vpn::detect::findIn(list);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, at("ok-link"));

  // Relies on the folder and the failing script created for the list above.
  auto none = vesk::vpn::detect::findIn({at("missing"), at("dir"), at("fails")});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), kNotFound);
  EXPECT_EQ(vesk::vpn::detect::findIn({}).error().message(), kNotFound);
}

// Joins the two halves: the list built from a link is fed to the search. The bundled copy comes
// first in that list, so an openconnect installed on the machine cannot change the result.
TEST_F(Detect, ExecutableReachedThroughALinkFindsItsBundledCopy) {
  file("App/Contents/MacOS/vesk-vpn-gui", "", 0755);
  std::string bundled = program("App/Contents/Resources/openconnect/bin/openconnect", "exit 0");
  std::string viaLink = link("elsewhere/vesk", at("App/Contents/MacOS/vesk-vpn-gui"));

  auto found = vesk::vpn::detect::findIn(vesk::vpn::detect::candidatesFor(viaLink));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, bundled);
}

// None of the openconnect programs named here is created; only the files around them are. The
// answer therefore has to come from the shape of the path and the contents of the etc folder
// beside the program's own folder.
TEST_F(Detect, BundledFilesBesideACopyInsideTheApplication) {
  // Only the CA file.
  std::string onlyCA = at("A/Resources/openconnect/bin/openconnect");
  file("A/Resources/openconnect/etc/cacert.pem", "ca");
  // Both files; the program's own folder may have any name.
  std::string both = at("B/Resources/openconnect/libexec/openconnect");
  file("B/Resources/openconnect/etc/vpnc-script", "script");
  file("B/Resources/openconnect/etc/cacert.pem", "ca");
  // Neither file.
  std::string neither = at("C/Resources/openconnect/bin/openconnect");
  folder("C/Resources/openconnect/etc");
  // A folder in the script's place is left out; a link to a file counts.
  std::string oddEtc = at("D/Resources/openconnect/bin/openconnect");
  folder("D/Resources/openconnect/etc/vpnc-script");
  file("ca-elsewhere.pem", "ca");
  link("D/Resources/openconnect/etc/cacert.pem", at("ca-elsewhere.pem"));
  // The folder names must match exactly.
  file("E/Resources/OpenConnect/etc/cacert.pem", "ca");
  file("F/resources/openconnect/etc/cacert.pem", "ca");
  file("G/Resources/openconnect/etc/cacert.pem", "ca");

  struct Case {
    std::string path;
    std::vector<std::string> want;
  };
  // The script argument comes before the CA file when both are present. For the linked CA file the
  // argument carries the link's path, not its target. In case G, two levels above the program is
  // Resources instead of openconnect, so its CA file is not picked up.
  const std::vector<Case> cases = {
      {"/opt/homebrew/bin/openconnect", {}},
      {"/usr/sbin/openconnect", {}},
      {onlyCA, {"--cafile=" + at("A/Resources/openconnect/etc/cacert.pem")}},
      {both,
       {"--script=" + at("B/Resources/openconnect/etc/vpnc-script"),
        "--cafile=" + at("B/Resources/openconnect/etc/cacert.pem")}},
      {neither, {}},
      {oddEtc, {"--cafile=" + at("D/Resources/openconnect/etc/cacert.pem")}},
      {at("E/Resources/OpenConnect/bin/openconnect"), {}},
      {at("F/resources/openconnect/bin/openconnect"), {}},
      {at("G/Resources/openconnect/openconnect"), {}},  // one level too shallow
      {"openconnect", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vesk::vpn::BundledFiles(c.path), c.want) << c.path;
}

TEST_F(Detect, FileExistsMeansARegularFileAfterLinks) {
  std::string f = file("f", "x");
  EXPECT_TRUE(vesk::vpn::fileExists(f));
  EXPECT_TRUE(vesk::vpn::fileExists(link("to-f", f)));
  EXPECT_FALSE(vesk::vpn::fileExists(folder("d")));
  // Uses the folder made by the check before it, so this link has a real target and is refused for
  // being a folder, not for dangling.
  EXPECT_FALSE(vesk::vpn::fileExists(link("to-d", at("d"))));
  EXPECT_FALSE(vesk::vpn::fileExists(link("dangling", at("none"))));
  EXPECT_FALSE(vesk::vpn::fileExists(at("none")));
  EXPECT_FALSE(vesk::vpn::fileExists("/dev/null"));
  EXPECT_FALSE(vesk::vpn::fileExists(""));
}

}  // namespace
