#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "support/temp_dir.h"
#include "vpn/askpass.h"

namespace vesk::vpn {
namespace {

namespace fs = std::filesystem;

using vesk::testing::TempDir;

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& p, const std::string& data, fs::perms mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, mode);
}

TEST(Askpass, MacDialogIsTheFixedFourLines) {
  EXPECT_EQ(kAskpassOsascript.size(), 391u);
  EXPECT_TRUE(kAskpassOsascript.starts_with("#!/bin/sh\nexec /usr/bin/osascript \\\n  -e 'display dialog \""));
  EXPECT_TRUE(kAskpassOsascript.ends_with("default button \"OK\"' \\\n  -e 'text returned of result'\n"));
  EXPECT_NE(kAskpassOsascript.find("VPN interface.\\n\\nVESK Stormglider chiede"), std::string_view::npos);
  EXPECT_NE(kAskpassOsascript.find("l\u2019interfaccia"), std::string_view::npos);
}

// The script is written under the data folder with mode 0700, rewritten
// when any byte differs, left alone when identical, and set to 0700 in
// every case.
TEST(Askpass, KeepsTheScriptUpToDate) {
  TempDir data;
  ASSERT_EQ(setenv("XDG_DATA_HOME", (data.path + "/deep/share").c_str(), 1), 0);
  const std::string want = data.path + "/deep/share/vesk-stormglider/askpass.sh";

  auto p = askpassPath();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, want);
  EXPECT_EQ(slurp(want), askpassScript());
  EXPECT_EQ(fs::status(want).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(data.path + "/deep/share/vesk-stormglider").permissions(), fs::perms(0700));

  std::string changed(askpassScript());
  changed.back() = ' ';
  for (const std::string& content : {changed, std::string(askpassScript()) + "\n", std::string()}) {
    spit(want, content, fs::perms(0644));
    ASSERT_TRUE(askpassPath());
    EXPECT_EQ(slurp(want), askpassScript());
    EXPECT_EQ(fs::status(want).permissions(), fs::perms(0700));
  }

  // Identical: not written again (its modification time stays), mode fixed.
  fs::permissions(want, fs::perms(0600));
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(want, old);
  ASSERT_TRUE(askpassPath());
  EXPECT_EQ(fs::last_write_time(want), old);
  EXPECT_EQ(fs::status(want).permissions(), fs::perms(0700));

  // A folder that cannot be made is an error.
  spit(data.path + "/file", "", fs::perms(0600));
  ASSERT_EQ(setenv("XDG_DATA_HOME", (data.path + "/file").c_str(), 1), 0);
  EXPECT_FALSE(askpassPath());
  unsetenv("XDG_DATA_HOME");
}

// The Linux dialog: the first of zenity, kdialog and ssh-askpass found on
// the search path shows the bilingual message; the typed text comes out
// with one line feed; a cancel is a failure.
TEST(Askpass, LinuxDialogUsesTheFirstProgramFound) {
  TempDir d;
  std::string script = d.path + "/askpass.sh";
  spit(script, std::string(kAskpassSh), fs::perms(0700));
  // Fakes built from shell built-ins only: the search path holds nothing
  // else. Each prints its arguments to a file and answers.
  auto fake = [&](const std::string& name, const std::string& body) {
    spit(d.path + "/bin/" + name, "#!/bin/sh\nprintf '%s|' \"$@\" > " + d.path + "/args\n" + body + "\n",
         fs::perms(0755));
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> programs;
    bool ok;
    std::string out;
    std::string argsStart;
  } cases[] = {
      {{{"zenity", "printf 'typed pw\\n'"}, {"kdialog", "exit 9"}}, true, "typed pw\n",
       "--entry|--hide-text|--title=VESK Stormglider|--text=VESK Stormglider needs an administrator password"},
      {{{"zenity", "exit 1"}}, false, "", "--entry|"},
      {{{"kdialog", "printf 'k pw\\n'"}, {"ssh-askpass", "exit 9"}}, true, "k pw\n",
       "--title|VESK Stormglider|--password|VESK Stormglider needs"},
      {{{"ssh-askpass", "printf 'no line feed'"}}, true, "no line feed\n", "VESK Stormglider needs"},
      {{}, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programs.empty() ? "none" : c.programs[0].first);
    fs::remove_all(d.path + "/bin");
    fs::remove(d.path + "/args");
    fs::create_directories(d.path + "/bin");
    for (const auto& [name, body] : c.programs) fake(name, body);
    process::Launch launch;
    launch.program = script;
    launch.env = std::vector<std::string>{"PATH=" + d.path + "/bin", "LANG=C.UTF-8"};
    auto r = process::run(std::move(launch), std::chrono::seconds(20));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state.success(), c.ok) << r->output;
    if (c.ok) {
      EXPECT_EQ(r->output, c.out);
    }
    std::string args = slurp(d.path + "/args");
    EXPECT_TRUE(args.starts_with(c.argsStart)) << args;
    if (!c.argsStart.empty()) {
      EXPECT_NE(args.find("\n\nVESK Stormglider chiede la password di un amministratore per aprire l\u2019interfaccia VPN."),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vesk::vpn
