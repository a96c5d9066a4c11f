/*
 * Checks that path cleaning and joining work on the text alone, and that the config and data
 * folders follow the environment, which the second test changes for the whole process and then
 * restores.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Paths, CleanAndJoinAreLexical) {
  // ".." at the root is dropped, but leading ".." in a relative path must stay.
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"a//b/./c/..", "a/b"}, {"/../x", "/x"},
      {"../../x", "../../x"}, {"/a/b/../../..", "/"}, {"a/..", "."},      {"/opt/x/MacOS/../Resources/openconnect/bin/openconnect", "/opt/x/Resources/openconnect/bin/openconnect"},
  };
  for (const auto& c : cases) EXPECT_EQ(vesk::paths::clean(c.in), c.out) << c.in;
  EXPECT_EQ(vesk::paths::join({"/home/u", "", ".config", "vesk/", "vpn.json"}), "/home/u/.config/vesk/vpn.json");
  EXPECT_EQ(vesk::paths::dir("/a/b/c"), "/a/b");
  EXPECT_EQ(vesk::paths::dir("c"), ".");
  EXPECT_EQ(vesk::paths::base("/a/b/"), "b");
}

TEST(Paths, ConfigDirFollowsXdgThenHome) {
  const char* oldHome = std::getenv("HOME");
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointers from getenv.
  std::string savedHome = oldHome ? oldHome : "", savedXdg = oldXdg ? oldXdg : "";

  setenv("HOME", "/h", 1);
  setenv("XDG_CONFIG_HOME", "/x", 1);
  EXPECT_EQ(vesk::paths::configDir().value(), "/x");
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(vesk::paths::configDir().value(), "/h/.config");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(vesk::paths::dataDir().value(), "/h/.local/share");
  unsetenv("HOME");
  EXPECT_FALSE(vesk::paths::configDir().has_value());

  // Both variables are unset by now, so one that was missing at the start needs no restoring.
  if (oldHome) setenv("HOME", savedHome.c_str(), 1);
  if (oldXdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
}

}  // namespace
