// The install rules, run into a scratch prefix: the tree a package holds,
// whose executable finds its window module in the private library folder,
// and whose launcher and metainfo pass the desktop's own validators.
#include <gtest/gtest.h>

#include "fixture.h"

namespace vesk::testing {
namespace {

process::Output tool(std::string program, std::vector<std::string> args, std::vector<std::string> env = {}) {
  process::Launch launch;
  launch.program = std::move(program);
  launch.args = std::move(args);
  launch.env = environment({"DISPLAY", "WAYLAND_DISPLAY"}, env);
  launch.output = process::Launch::Output::Sink;
  auto r = process::run(std::move(launch), 120s);
  return r ? *r : process::Output{};
}

TEST(Install, TreeRunsFromItsPrefixWithValidDesktopFiles) {
  TempDir prefix{fs::perms(0755)};
  auto installed = tool("cmake", {"--install", VESK_BUILD_DIR, "--prefix", prefix.path});
  ASSERT_TRUE(installed.state.success()) << installed.output;

  for (const char* f : {"bin/vesk-vpn-gui", "share/applications/org.vesk.Stormglider.desktop",
                        "share/metainfo/org.vesk.Stormglider.metainfo.xml",
                        "share/icons/hicolor/scalable/apps/org.vesk.Stormglider.svg",
                        "share/man/man1/vesk-vpn-gui.1.gz", "share/doc/vesk-vpn-gui/copyright"})
    EXPECT_TRUE(fs::is_regular_file(prefix / f)) << f;
  std::string module;
  for (auto& e : fs::recursive_directory_iterator(prefix / "lib"))
    if (e.path().filename() == "vesk-vpn-gui-gtk.so") module = e.path();
  ASSERT_FALSE(module.empty()) << "no window module under lib/";
  EXPECT_EQ(fs::path(module).parent_path().filename(), "vesk-vpn-gui") << module;

  const std::string exe = prefix / "bin/vesk-vpn-gui";
  EXPECT_EQ(tool(exe, {"-version"}).output, "vesk-vpn-gui 1.2.2\n");
  // Only the loaded module can tell that there is no display.
  auto found = tool(exe, {}, {"HOME=" + prefix.path});
  EXPECT_EQ(found.state.code, 1);
  EXPECT_NE(found.output.find("error: no display"), std::string::npos) << found.output;
  fs::remove(module);
  auto missing = tool(exe, {}, {"HOME=" + prefix.path});
  EXPECT_EQ(missing.state.code, 1);
  EXPECT_NE(missing.output.find("cannot load the window shell"), std::string::npos) << missing.output;
  EXPECT_NE(missing.output.find(module), std::string::npos) << missing.output;

  // scripts/test installs the validators; without them there is nothing to ask.
  for (auto [program, args] : {std::pair<std::string, std::vector<std::string>>{
                                   "desktop-file-validate", {prefix / "share/applications/org.vesk.Stormglider.desktop"}},
                               {"appstreamcli", {"validate", "--no-net", prefix / "share/metainfo/org.vesk.Stormglider.metainfo.xml"}}}) {
    if (!process::lookPath(program)) continue;
    auto v = tool(program, args);
    EXPECT_TRUE(v.state.success()) << program << ":\n" << v.output;
  }
  auto man = tool("sh", {"-c", "gzip -dc \"$0\" | groff -man -ww -z -Tutf8 2>&1", prefix / "share/man/man1/vesk-vpn-gui.1.gz"});
  EXPECT_EQ(man.output, "") << "manual page warnings";
}

}  // namespace
}  // namespace vesk::testing
