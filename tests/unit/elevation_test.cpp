/*
 * Runs pkexecFits and pkexecFailure against tables of cases. The first table needs real files, so
 * the test writes a runnable script, a plain file and a policy file into a temporary directory and
 * passes their paths in. The second table needs no files: a status and the captured output go in,
 * and a text with a code comes out. The policy file is rebuilt for each case, so no case depends
 * on what the one before it installed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "vpn/elevation.h"

namespace vesk::vpn {
namespace {

namespace fs = std::filesystem;

using vesk::testing::TempDir;

// The temporary stream is destroyed at the end of its statement, so the data is flushed and the
// file closed before the mode is set. Setting the mode explicitly also keeps the process umask
// from deciding it.
void spit(const std::string& p, const std::string& data, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, mode);
}

// The path goes in verbatim and all else stays fixed, so cases built with it differ in the
// exec.path value alone.
std::string action(const std::string& execPath) {
  return "<policyconfig>\n  <action id=\"org.vesk.stormglider.connect\">\n"
         "    <annotate key=\"org.freedesktop.policykit.exec.path\">" +
         execPath +
         "</annotate>\n"
         "    <annotate key=\"org.freedesktop.policykit.exec.argv1\">__oc-run</annotate>\n"
         "  </action>\n</policyconfig>\n";
}

// pkexec is chosen only when it can run and the installed action names
// this very executable; anything else keeps the client on sudo.
TEST(Elevation, PkexecOnlyForTheExecutableTheActionNames) {
  TempDir d;
  const std::string self = "/usr/bin/vesk-vpn-gui";
  const std::string pkexec = d.path + "/pkexec", plainFile = d.path + "/not-runnable";
  spit(pkexec, "#!/bin/sh\n", fs::perms(0755));
  spit(plainFile, "", fs::perms(0644));
  struct Case {
    std::string name, pkexec, actionText;  // actionText empty: no action file
    bool fits;
  } cases[] = {
      {"installed, naming us", pkexec, action(self), true},
      {"the path with spaces around it", pkexec, action("\n      " + self + "\n    "), true},
      {"naming another executable", pkexec, action("/opt/other/vesk-vpn-gui"), false},
      {"naming a prefix of our path", pkexec, action("/usr/bin/vesk"), false},
      {"a relative path", pkexec, action("vesk-vpn-gui"), false},
      {"no exec.path annotation", pkexec, "<policyconfig></policyconfig>\n", false},
      {"no action installed", pkexec, "", false},
      {"no pkexec", d.path + "/missing", action(self), false},
      {"pkexec not runnable", plainFile, action(self), false},
      {"no polkit on this platform", "", action(self), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = d.path + "/org.vesk.stormglider.policy";
    // Without this, the case with no action would still find the file of the case before it.
    // Removing a file that does not exist is no error, so the first round passes too.
    fs::remove(file);
    if (!c.actionText.empty()) spit(file, c.actionText);
    EXPECT_EQ(pkexecFits(self, {c.pkexec, file}), c.fits);
  }
}

// pkexec's own statuses get the client's words and a code of their own;
// any other status is the supervisor's, told by its output as before.
TEST(Elevation, PkexecFailures) {
  struct Case {
    int status;
    std::string output, want, code;
  } cases[] = {
      {126, "Error executing command as another user: Request dismissed\n",
       "authentication dismissed — the VPN tunnel needs administrator rights", "polkit_dismissed"},
      {127, "Error executing command as another user: No authentication agent found.\n",
       "no authentication agent — polkit cannot ask for an administrator password", "polkit_no_agent"},
      {127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
       "not authorised to open the VPN tunnel", "polkit_refused"},
      {1, "Login failed.\n", "", ""},
      {255, "", "", ""},
  };
  for (const auto& c : cases) {
    // The status alone does not decide: 127 appears twice, and the output makes it polkit_no_agent
    // in one case and polkit_refused in the other. Empty text and code mean the failure was not
    // pkexec's own.
    auto got = pkexecFailure(c.status, c.output);
    EXPECT_EQ(got.text, c.want) << c.status << " " << c.output;
    EXPECT_EQ(got.code, c.code) << c.status << " " << c.output;
  }
}

}  // namespace
}  // namespace vesk::vpn
