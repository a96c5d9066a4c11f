/*
 * Feeds argument lists to a FlagSet set up with two boolean flags and one text flag, and checks
 * the outcome, the values, the remaining arguments and the printed text. Each call of parse builds
 * a new set and a new result, so nothing carries over between argument lists.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace {

struct Parsed {
  vesk::flags::FlagSet::Outcome outcome;
  bool serve = false, version = false;
  std::string snapshot;
  std::string output;
  std::vector<std::string> rest;
};

Parsed parse(std::vector<std::string> args) {
  // The set writes through pointers into this object, so it is created before the flags are
  // registered and outlives the parsing.
  Parsed p{};
  vesk::flags::FlagSet fs("./vesk-vpn-gui");
  fs.boolean("serve", &p.serve, "serve the UI and print its URL without opening a window");
  fs.boolean("version", &p.version, "print version and exit");
  fs.text("snapshot", &p.snapshot, "render the window to this PNG file and quit");
  // Collects messages and usage in a string; it is installed before parsing because the errors are
  // printed during it.
  fs.setOutput([&](const std::string& s) { p.output += s; });
  p.outcome = fs.parse(args);
  p.rest = fs.rest();
  return p;
}

// The usage lists flags by name, not in the order parse registers them: snapshot comes before
// version here.
const char* kUsage =
    "Usage of ./vesk-vpn-gui:\n"
    "  -serve\n    \tserve the UI and print its URL without opening a window\n"
    "  -snapshot string\n    \trender the window to this PNG file and quit\n"
    "  -version\n    \tprint version and exit\n";

using O = vesk::flags::FlagSet::Outcome;

TEST(Flags, AcceptedForms) {
  auto p = parse({"--serve", "-snapshot", "a.png", "pos", "-version"});
  EXPECT_EQ(p.outcome, O::Ok);
  EXPECT_TRUE(p.serve);
  EXPECT_FALSE(p.version);  // parsing stops at the first non-flag
  EXPECT_EQ(p.snapshot, "a.png");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"pos", "-version"}));

  // The value starts after the first equals sign, so "x=y" survives whole. The double dash is
  // consumed, and the -serve behind it stays a plain argument, which is why serve remains false.
  p = parse({"-serve=false", "--snapshot=x=y", "-version=T", "--", "-serve"});
  EXPECT_EQ(p.outcome, O::Ok);
  EXPECT_FALSE(p.serve);
  EXPECT_TRUE(p.version);
  EXPECT_EQ(p.snapshot, "x=y");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-serve"}));

  p = parse({"-snapshot=a", "-snapshot", "b", "-"});
  EXPECT_EQ(p.snapshot, "b");  // the last one counts
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-"}));
  EXPECT_EQ(p.output, "");
}

TEST(Flags, ErrorsAndHelpPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string message;
  } cases[] = {
      {{"-x"}, O::Error, "flag provided but not defined: -x\n"},
      {{"--psn_1"}, O::Error, "flag provided but not defined: -psn_1\n"},
      {{"-serve=maybe"}, O::Error, "invalid boolean value \"maybe\" for -serve: parse error\n"},
      {{"-snapshot"}, O::Error, "flag needs an argument: -snapshot\n"},
      {{"---serve"}, O::Error, "bad flag syntax: ---serve\n"},
      {{"-=x"}, O::Error, "bad flag syntax: -=x\n"},
      {{"-h"}, O::Help, ""},
      {{"--help"}, O::Help, ""},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    // An error prints its message first and then the same usage that help prints alone.
    EXPECT_EQ(p.output, c.message + kUsage) << c.args[0];
  }
}

}  // namespace
