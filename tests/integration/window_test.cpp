// The window shell as a real GTK/WebKitGTK window under a display (Xvfb):
// the built client with -snapshot and quit by the keyboard or the close
// button, and the shell driven directly on a page of our own to check the
// navigation policy, the Edit menu's commands, the zoom keys and the
// page's language kept across runs.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "app/navigation.h"
#include "app/ui.h"
#include "fixture.h"

namespace {

using namespace vesk::testing;

// When the test binary is started with VESK_WINDOW_HARNESS_URL set, it is
// a bare shell showing that URL and nothing else (see runHarness below):
// the window module that the built client loads, from beside the client.
const bool kIsHarness = [] {
  const char* url = std::getenv("VESK_WINDOW_HARNESS_URL");
  if (!url) return false;
  const std::string module = fs::path(VESK_BINARY).parent_path() / "vesk-vpn-gui-gtk.so";
  void* h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto run = h ? reinterpret_cast<decltype(&vesk_run)>(dlsym(h, "vesk_run")) : nullptr;
  if (!run) {
    std::fprintf(stderr, "no window module at %s\n", module.c_str());
    _exit(3);
  }
  const std::string origin = vesk::app::originOf(url);
  run("Stormglider · Vesk Vantu", url, origin.c_str(), 480, 860);
  std::fflush(nullptr);
  _exit(0);
}();

bool haveDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// The environment of a window run: a fresh home, so the frame memory and
// the engine's data land in it, no outside XDG folders, and accessibility
// as a desktop has it.
std::vector<std::string> windowEnv(const TempDir& home, std::vector<std::string> extra = {}) {
  extra.push_back("HOME=" + home.path);
  return environment({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "VESK_DEVTOOLS",
                      "VESK_WINDOW_HARNESS_URL", "LC_ALL", "LANGUAGE", "NO_AT_BRIDGE", "GTK_A11Y"},
                     extra);
}

// A client left running by a failed assertion would hold the window's
// application id and turn every later start into a second launch: it goes
// with its handle.
struct KillOnDrop {
  void operator()(Proc* p) const {
    if (p->child && !p->child->waitFor(std::chrono::milliseconds(0))) {
      (void)p->child->signal(SIGKILL);
      p->child->wait();
    }
    delete p;
  }
};
using ClientProc = std::unique_ptr<Proc, KillOnDrop>;

ClientProc startClient(const TempDir& home, std::vector<std::string> args, std::vector<std::string> env = {}) {
  vesk::process::Launch launch;
  launch.program = VESK_BINARY;
  launch.args = std::move(args);
  launch.env = windowEnv(home, std::move(env));
  return ClientProc(Proc::start(std::move(launch), false).release());
}

std::optional<vesk::process::ExitState> finish(Proc& p, std::chrono::milliseconds limit = 60s) {
  auto st = p.child->waitFor(limit);
  if (!st) {
    (void)p.child->signal(SIGKILL);
    p.child->wait();
  }
  return st;
}

// xdotool with its arguments; its standard output.
std::string xdotool(const std::vector<std::string>& args) {
  vesk::process::Launch launch;
  launch.program = "xdotool";
  launch.args = args;
  launch.sinkStderr = false;
  auto r = vesk::process::run(std::move(launch), 30s);
  return r ? r->output : "";
}

// The client's one window, once it is shown. xdotool gives up at once when
// a window it looks at vanishes meanwhile (the last client's, say): it asks
// again while the client runs.
std::string windowOf(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  std::string out;
  do {
    out = xdotool({"search", "--all", "--sync", "--onlyvisible", "--pid", std::to_string(pid), "--name", "Stormglider"});
  } while (out.empty() && alive(pid) && std::chrono::steady_clock::now() < end);
  return out.substr(0, out.find('\n'));
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};

Geometry geometryOf(const std::string& wid) {
  Geometry g;
  for (const auto& l : lines(xdotool({"getwindowgeometry", "--shell", wid}))) {
    auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = l.substr(0, eq);
    const int v = std::atoi(l.c_str() + eq + 1);
    if (k == "X") g.x = v;
    if (k == "Y") g.y = v;
    if (k == "WIDTH") g.width = v;
    if (k == "HEIGHT") g.height = v;
  }
  return g;
}

// Width and height from a PNG's header; nullopt when it is not a PNG.
std::optional<std::pair<uint32_t, uint32_t>> pngSize(const std::string& data) {
  if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || data.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  auto be = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(data[at + i]);
    return v;
  };
  return std::pair{be(16), be(20)};
}

#define REQUIRE_DISPLAY() \
  if (!haveDisplay()) GTEST_SKIP() << "no DISPLAY (run under xvfb-run -a)"

TEST(Window, SnapshotWritesThePageAsPngAndExits) {
  REQUIRE_DISPLAY();
  TempDir home;
  const std::string out = home / "shot.png";
  auto p = startClient(home, {"-snapshot", out});
  ASSERT_TRUE(p);
  auto st = finish(*p);
  ASSERT_TRUE(st) << "the client did not end after its snapshot";
  EXPECT_TRUE(st->success()) << st->text() << "\n" << p->output();
  const std::string png = readFile(out);
  auto size = pngSize(png);
  ASSERT_TRUE(size) << "no PNG at " << out;
  EXPECT_EQ(size->first, 480u);
  EXPECT_EQ(size->second, 860u);
  // A page, not a uniform background: a one-colour 480x860 PNG compresses
  // to well under a kilobyte.
  EXPECT_GT(png.size(), 4000u);
  EXPECT_EQ(p->output().find("snapshot failed"), std::string::npos) << p->output();
  // Written through a temporary file and a rename: nothing else is left.
  for (auto& e : fs::directory_iterator(home.path))
    EXPECT_FALSE(e.path().filename().string().starts_with("shot.png.")) << e.path();
}

// The window's own process shows a page drawn in software: Mesa (its
// drivers, their LLVM) has no business there, while the web process, which
// draws the page through EGL, has it.
TEST(Window, NoGlStackInTheWindowsOwnProcess) {
  REQUIRE_DISPLAY();
  TempDir home;
  auto p = startClient(home, {});
  ASSERT_TRUE(p);
  const pid_t pid = p->child->pid();
  const std::string wid = windowOf(pid);
  ASSERT_FALSE(wid.empty()) << p->output();
  auto mesa = [](const std::string& of) {
    std::set<std::string> found;
    for (const auto& l : lines(readFile("/proc/" + of + "/maps")))
      for (const char* lib : {"_dri.so", "libEGL_mesa", "libGLX_mesa", "libLLVM"})
        if (l.find(lib) != std::string::npos) found.insert(lib);
    return found;
  };
  // The web process opens its EGL display as it starts, after the window's
  // process has set up its own side: once it has, both are settled.
  bool webHasEgl = false;
  const std::string self = std::to_string(pid);
  for (auto end = std::chrono::steady_clock::now() + 30s; !webHasEgl && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    std::istringstream children(readFile("/proc/" + self + "/task/" + self + "/children"));
    for (std::string c; children >> c;)
      if (readFile("/proc/" + c + "/comm").starts_with("WebKitWebProces") && mesa(c).contains("libEGL_mesa"))
        webHasEgl = true;
  }
  ASSERT_TRUE(webHasEgl) << "no web process with EGL";
  EXPECT_EQ(mesa(self), std::set<std::string>{});
  xdotool({"windowfocus", "--sync", wid, "key", "ctrl+q"});
  auto st = finish(*p, 30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->text();
}
TEST(Window, SnapshotIntoMissingFolderWritesNothingAndExits) {
  REQUIRE_DISPLAY();
  TempDir home;
  const std::string out = home / "missing/shot.png";
  auto p = startClient(home, {"-snapshot", out});
  ASSERT_TRUE(p);
  auto st = finish(*p);
  ASSERT_TRUE(st) << "the client did not end after its snapshot";
  EXPECT_TRUE(st->success()) << st->text();
  EXPECT_FALSE(fs::exists(home / "missing"));
  EXPECT_EQ(p->output().find("snapshot"), std::string::npos) << p->output();
}

// Every way of quitting stops the loop: the process exits 0 and leaves the
// frame it had; the next run opens at that place and size.
TEST(Window, QuitPathsEndTheRunAndTheFrameIsRemembered) {
  REQUIRE_DISPLAY();
  TempDir home;
  const std::string state = home / ".config/vesk/window-state.ini";
  struct Case {
    const char* how;
    std::vector<std::string> keys;  // empty: click the header bar's close button
  } cases[] = {
      {"ctrl+q", {"key", "ctrl+q"}},
      {"ctrl+w", {"key", "ctrl+w"}},
      {"close button", {}},
  };
  int shift = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto p = startClient(home, {});
    ASSERT_TRUE(p);
    const std::string wid = windowOf(p->child->pid());
    ASSERT_FALSE(wid.empty()) << p->output();
    Geometry opened = geometryOf(wid);
    if (shift == 0) {
      EXPECT_FALSE(fs::exists(state)) << "first run";
    }
    // Move the window; the next run must open where this one ended.
    shift += 40;
    xdotool({"windowmove", "--sync", wid, std::to_string(100 + shift), std::to_string(30 + shift)});
    Geometry moved = geometryOf(wid);
    ASSERT_NE(moved.x, opened.x);
    if (c.keys.empty()) {
      xdotool({"mousemove", std::to_string(moved.x + moved.width - 22), std::to_string(moved.y + 22),
               "click", "1"});
    } else {
      std::vector<std::string> args = {"windowfocus", "--sync", wid};
      args.insert(args.end(), c.keys.begin(), c.keys.end());
      xdotool(args);
    }
    auto st = finish(*p, 30s);
    ASSERT_TRUE(st) << "the run did not end";
    EXPECT_TRUE(st->success()) << st->text();
    ASSERT_TRUE(fs::exists(state));
    EXPECT_NE(readFile(state).find("[VeskStormgliderMainWindow]"), std::string::npos);

    auto again = startClient(home, {});
    ASSERT_TRUE(again);
    const std::string wid2 = windowOf(again->child->pid());
    Geometry reopened = geometryOf(wid2);
    EXPECT_EQ(reopened.x, moved.x);
    EXPECT_EQ(reopened.y, moved.y);
    EXPECT_EQ(reopened.width, moved.width);
    EXPECT_EQ(reopened.height, moved.height);
    xdotool({"windowfocus", "--sync", wid2, "key", "ctrl+q"});
    auto st2 = finish(*again, 30s);
    ASSERT_TRUE(st2);
    EXPECT_TRUE(st2->success());
  }
}

// The page's context menu ends with "Inspect Element" exactly when
// VESK_DEVTOOLS is present, even empty; otherwise its last item is Reload.
TEST(Window, InspectorOnlyWithDevtoolsVariable) {
  REQUIRE_DISPLAY();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool inspector;
  } cases[] = {
      {"VESK_DEVTOOLS empty", {"VESK_DEVTOOLS="}, true},
      {"VESK_DEVTOOLS=1", {"VESK_DEVTOOLS=1"}, true},
      {"no VESK_DEVTOOLS", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto p = startClient(home, {}, c.env);
    ASSERT_TRUE(p);
    const std::string wid = windowOf(p->child->pid());
    const Geometry g = geometryOf(wid);
    const std::string pid = std::to_string(p->child->pid());
    auto inspectorShown = [&] { return !xdotool({"search", "--all", "--onlyvisible", "--pid", pid, "--name", "Web Inspector"}).empty(); };
    // The menu is only offered once the page is there: retry the click,
    // giving the inspector time to come up after each try.
    for (int attempt = 0; attempt < (c.inspector ? 4 : 1) && !inspectorShown(); attempt++) {
      xdotool({"mousemove", std::to_string(g.x + 100), std::to_string(g.y + 300), "click", "3"});
      xdotool({"key", "--delay", "300", "Up", "Return"});
      waitUntil(inspectorShown, 4s);
    }
    EXPECT_EQ(inspectorShown(), c.inspector);
    xdotool({"key", "Escape"});  // a menu left open would take the keyboard
    // With no window manager here, an inspector that comes up late (a slow,
    // sanitized build) takes the focus back and the key with it: it is
    // sent again then.
    std::optional<vesk::process::ExitState> st;
    for (int attempt = 0; attempt < 3 && !st; attempt++) {
      xdotool({"windowfocus", "--sync", wid, "key", "ctrl+q"});
      st = attempt < 2 ? p->child->waitFor(10s) : finish(*p, 30s);
    }
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success()) << st->text();
  }
}

// A loopback page server for the bare shell: answers each path from a
// table and records every request target.
struct PageServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::vector<std::string> seen;

  explicit PageServer(std::map<std::string, std::string> pages) {
    server.Get(".*", [this, pages](const httplib::Request& req, httplib::Response& res) {
      std::string target = req.path;
      if (!req.params.empty()) {
        std::string q;
        for (auto& [k, v] : req.params) q += (q.empty() ? "?" : "&") + k + "=" + v;
        target += q;
      }
      {
        std::lock_guard lk(mu);
        seen.push_back(target);
      }
      auto it = pages.find(req.path);
      res.set_content(it == pages.end() ? "" : it->second, "text/html; charset=utf-8");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~PageServer() {
    server.stop();
    thread.join();
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu);
    return seen;
  }
  bool saw(const std::string& target) {
    auto r = requests();
    return std::find(r.begin(), r.end(), target) != r.end();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// The bare shell on url, in a home whose default browser is a script
// that appends each URL it is given to <home>/opened.
std::unique_ptr<Proc> runHarness(const TempDir& home, const std::string& url, std::vector<std::string> env = {}) {
  fs::create_directories(home / "config");
  fs::create_directories(home / "data/applications");
  writeFile(home / "browser", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (home / "opened") + "\"\n", fs::perms(0755));
  writeFile(home / "data/applications/vesk-test-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + (home / "browser") +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  writeFile(home / "config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=vesk-test-browser.desktop\n"
            "x-scheme-handler/https=vesk-test-browser.desktop\n");
  vesk::process::Launch launch;
  launch.program = "/proc/self/exe";
  env.insert(env.end(), {"XDG_CONFIG_HOME=" + (home / "config"), "XDG_DATA_HOME=" + (home / "data"),
                         "VESK_WINDOW_HARNESS_URL=" + url});
  launch.env = windowEnv(home, std::move(env));
  return Proc::start(std::move(launch), false);
}

std::set<std::string> openedInBrowser(const TempDir& home) {
  auto l = lines(readFile(home / "opened"));
  return {l.begin(), l.end()};
}

void quitHarness(Proc& p) {
  const std::string wid = windowOf(p.child->pid());
  xdotool({"windowfocus", "--sync", wid, "key", "ctrl+q"});
  auto st = finish(p, 30s);
  ASSERT_TRUE(st) << "the shell did not end on ctrl+q";
  EXPECT_TRUE(st->success()) << st->text() << "\n" << p.output();
}

TEST(Window, NavigationPolicyKeepsTheWindowOnThePage) {
  REQUIRE_DISPLAY();
  TempDir home;
  // The first page follows, one after another, links that must not move
  // the window; only if it is still there does it go on to /second, a
  // same-origin page, which the server sees. New windows need a real
  // click (the engine blocks scripted ones): /second is three large
  // targets that the test clicks with the mouse.
  PageServer other({});  // same host, another port: must see nothing
  const std::string otherPort = other.url("/other-port");
  const std::string noPort = "http://127.0.0.1/no-port";
  std::map<std::string, std::string> pages;
  pages["/"] = R"(<!doctype html><body>
<a id="a" href=")" + otherPort + R"(">other port</a>
<a id="b" href="mailto:someone@example.com">mail</a>
<a id="d" href="https://example.com/web">web</a>
<a id="e" href="file:///etc/hostname">file</a>
<a id="f" href=")" + noPort + R"(">no port</a>
<script>
const ids = ["a", "b", "d", "e", "f"];
let i = 0;
function step() {
  if (i < ids.length) { document.getElementById(ids[i++]).click(); setTimeout(step, 150); }
  else location.href = "/second?x=1";
}
addEventListener("load", () => setTimeout(step, 100));
</script>)";
  pages["/second"] = R"html(<!doctype html><style>
body { margin: 0 } a, button { display: block; width: 100%; height: 250px; border: 0; margin: 0 }
</style><body>
<a target="_blank" href="mailto:x@example.com">new window, mail</a>
<a target="_blank" href="https://example.com/new-window">new window</a>
<button onclick="window.open('https://example.com/popup')">popup</button>
<script>addEventListener("load", () => fetch("/report?v=second-ready"));</script>)html";
  PageServer live(pages);

  auto p = runHarness(home, live.url("/"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitUntil([&] { return live.saw("/report?v=second-ready"); }, 30s)) << p->output();
  const std::string wid = windowOf(p->child->pid());
  const Geometry g = geometryOf(wid);
  // Page y 125, 375 and 625 lie below the header bar, in each target.
  const int header = g.height - 860;
  const size_t windowsBefore =
      lines(xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(p->child->pid()), "--name", ""})).size();
  for (int pageY : {125, 375, 625})
    xdotool({"mousemove", std::to_string(g.x + g.width / 2), std::to_string(g.y + header + pageY),
             "click", "1"});
  const std::set<std::string> expected = {otherPort, noPort, "https://example.com/web",
                                          "https://example.com/new-window", "https://example.com/popup"};
  EXPECT_TRUE(waitUntil([&] { return openedInBrowser(home) == expected; }, 10s));
  EXPECT_EQ(openedInBrowser(home), expected);
  EXPECT_EQ(live.requests(), (std::vector<std::string>{"/", "/second?x=1", "/report?v=second-ready"}));
  EXPECT_TRUE(other.requests().empty());
  // Still the one window: nothing the page did opened another.
  const std::vector<std::string> search = {"search", "--all", "--onlyvisible", "--pid", std::to_string(p->child->pid()), "--name", ""};
  EXPECT_EQ(lines(xdotool(search)).size(), windowsBefore);
  quitHarness(*p);
}

TEST(Window, EditCommandsActOnTheFocusedField) {
  REQUIRE_DISPLAY();
  TempDir home;
  std::map<std::string, std::string> pages;
  pages["/"] = R"(<!doctype html><body>
<input id="f" value="hello" autofocus>
<script>
const f = document.getElementById("f");
f.addEventListener("input", () => fetch("/report?v=" + encodeURIComponent(f.value)));
addEventListener("load", () => { f.focus(); fetch("/report?v=ready"); });
</script>)";
  PageServer live(pages);
  auto p = runHarness(home, live.url("/"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitUntil([&] { return live.saw("/report?v=ready"); }, 30s)) << p->output();
  const std::string wid = windowOf(p->child->pid());
  struct Step {
    std::vector<std::string> keys;
    const char* value;  // the field's text after the keys
  } steps[] = {
      {{"ctrl+a", "ctrl+c", "End", "ctrl+v"}, "hellohello"},  // select all, copy, paste
      {{"ctrl+z"}, "hello"},                                  // undo
      {{"ctrl+shift+z"}, "hellohello"},                       // redo
      {{"ctrl+a", "ctrl+x"}, ""},                             // cut
      {{"ctrl+v", "ctrl+v"}, "hellohellohellohello"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.value);
    std::vector<std::string> args = {"windowfocus", "--sync", wid, "key", "--delay", "80"};
    args.insert(args.end(), s.keys.begin(), s.keys.end());
    xdotool(args);
    EXPECT_TRUE(waitUntil([&] {
      auto r = live.requests();
      return !r.empty() && r.back() == std::string("/report?v=") + s.value;
    }, 10s)) << (live.requests().empty() ? "" : live.requests().back());
  }
  quitHarness(*p);
}

// Every file under dir, by its path below dir.
std::set<std::string> filesUnder(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// The page finds the window's language before its own script runs, reports
// its choice on the "veskLang" handler, and the window keeps the choice in
// its state file, beside keys it does not own. The engine keeps nothing of
// the page (its storage would be a new folder per run: the port changes).
TEST(Window, PageLanguageKeptAcrossRunsWithNothingLeftPerRun) {
  REQUIRE_DISPLAY();
  TempDir home;
  const std::string state = home / "config/vesk/window-state.ini";
  fs::create_directories(home / "config/vesk");
  writeFile(state, "# kept\n[Tray]\nkeep-running=true\n");
  std::map<std::string, std::string> pages;
  // Reports the language it was handed, stores something of its own, then
  // sends two messages the window must ignore and the language of ?to=.
  pages["/"] = R"(<!doctype html><body><script>
const given = window.veskWindow ? window.veskWindow.lang : "none";
localStorage.setItem("vesk.lang", "kept?");
fetch("/report?given=" + given).then(() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veskLang;
  if (!h) return fetch("/report?v=no-handler");
  h.postMessage(42);
  h.postMessage("fr");
  h.postMessage(new URLSearchParams(location.search).get("to"));
  return fetch("/report?v=posted");
});
</script>)";
  PageServer live(pages);
  std::set<std::string> afterFirst;
  struct Run {
    const char* to;
    const char* given;  // what the page is handed at its start
  } runs[] = {{"it", "en"}, {"en", "it"}, {"en", "en"}};
  for (const auto& r : runs) {
    SCOPED_TRACE(std::string("to ") + r.to);
    // In the C locale the window's first choice is English.
    auto p = runHarness(home, live.url("/?to=") + r.to, {"LC_ALL=C", "LANGUAGE=C"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(waitUntil([&] { return live.saw("/report?v=posted"); }, 30s)) << p->output();
    EXPECT_TRUE(live.saw(std::string("/report?given=") + r.given));
    EXPECT_TRUE(waitUntil([&] { return readFile(state).find(std::string("language=") + r.to) != std::string::npos; }, 10s))
        << readFile(state);
    quitHarness(*p);
    const std::string kept = readFile(state);
    EXPECT_NE(kept.find("[Tray]\nkeep-running=true"), std::string::npos) << kept;
    EXPECT_NE(kept.find("# kept"), std::string::npos) << kept;
    EXPECT_NE(kept.find("[VeskStormgliderMainWindow]"), std::string::npos) << kept;
    const auto files = filesUnder(home.path);
    for (const auto& f : files) {
      EXPECT_EQ(f.find("127.0.0.1"), std::string::npos) << f;
      EXPECT_EQ(f.find("storage"), std::string::npos) << f;
    }
    if (afterFirst.empty()) afterFirst = files;
    EXPECT_EQ(files, afterFirst) << "a run left files of its own";
    std::lock_guard lk(live.mu);
    live.seen.clear();
  }
}

// Ctrl+Plus, Ctrl+Minus and Ctrl+0 (and the keypad's and Ctrl+= for the
// plus) zoom the page in browser steps; the level is kept for the next run.
TEST(Window, ZoomKeysScaleThePageAndTheLevelIsKept) {
  REQUIRE_DISPLAY();
  TempDir home;
  std::map<std::string, std::string> pages;
  pages["/"] = R"(<!doctype html><body><script>
const report = () => fetch("/report?w=" + innerWidth);
addEventListener("resize", report);
addEventListener("load", report);
</script>)";
  PageServer live(pages);
  auto lastWidth = [&] {
    for (const auto& r : [&] { auto v = live.requests(); std::reverse(v.begin(), v.end()); return v; }())
      if (r.starts_with("/report?w=")) return std::atoi(r.c_str() + 10);
    return -1;
  };
  auto p = runHarness(home, live.url("/"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitUntil([&] { return lastWidth() == 480; }, 30s)) << lastWidth() << "\n" << p->output();
  const std::string wid = windowOf(p->child->pid());
  struct Step {
    const char* key;
    int width;  // 480 CSS pixels at 100 %
  } steps[] = {
      {"ctrl+plus", 436},    // 110 %
      {"ctrl+equal", 384},   // 125 %
      {"ctrl+0", 480},       // 100 %
      {"ctrl+minus", 533},   // 90 %
      {"ctrl+KP_Subtract", 600},  // 80 %
      {"ctrl+KP_0", 480},
      {"ctrl+KP_Add", 436},
      {"ctrl+plus", 384},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.key);
    xdotool({"windowfocus", "--sync", wid, "key", step.key});
    EXPECT_TRUE(waitUntil([&] { return std::abs(lastWidth() - step.width) <= 1; }, 10s)) << lastWidth();
  }
  quitHarness(*p);
  {
    std::lock_guard lk(live.mu);
    live.seen.clear();
  }
  auto again = runHarness(home, live.url("/"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(waitUntil([&] { return std::abs(lastWidth() - 384) <= 1; }, 30s)) << lastWidth();
  quitHarness(*again);
}

// One client per user: a second start in the same session ends with 0
// after the running client has brought its window back to the front, here
// from withdrawn. A snapshot is no such start and runs beside it.
TEST(Window, SecondStartRaisesTheRunningWindowAndEnds) {
  REQUIRE_DISPLAY();
  TempDir home;
  auto first = startClient(home, {});
  ASSERT_TRUE(first);
  const std::string wid = windowOf(first->child->pid());
  ASSERT_FALSE(wid.empty()) << first->output();
  const std::string pid = std::to_string(first->child->pid());
  auto shown = [&] {
    return !xdotool({"search", "--all", "--onlyvisible", "--pid", pid, "--name", "Stormglider"}).empty();
  };
  xdotool({"windowunmap", "--sync", wid});
  ASSERT_FALSE(shown());

  auto second = startClient(home, {});
  ASSERT_TRUE(second);
  auto st = finish(*second, 30s);
  ASSERT_TRUE(st) << "the second start did not end";
  EXPECT_TRUE(st->success()) << st->text() << "\n" << second->output();
  EXPECT_EQ(withoutPlatformNotes(second->output()), "") << second->output();
  EXPECT_TRUE(waitUntil(shown, 10s)) << "the running window did not come back";
  EXPECT_FALSE(first->child->waitFor(0ms)) << first->output();

  const std::string out = home / "shot.png";
  auto shot = startClient(home, {"-snapshot", out});
  ASSERT_TRUE(shot);
  auto shotSt = finish(*shot);
  ASSERT_TRUE(shotSt);
  EXPECT_TRUE(shotSt->success()) << shotSt->text() << "\n" << shot->output();
  EXPECT_TRUE(pngSize(readFile(out))) << "no snapshot beside the running window";

  xdotool({"windowfocus", "--sync", wid, "key", "ctrl+q"});
  auto firstSt = finish(*first, 30s);
  ASSERT_TRUE(firstSt);
  EXPECT_TRUE(firstSt->success()) << firstSt->text();
}

// A client that has just ended, however it ended, leaves the next start
// its own window: the id is free at once after a quit, and a killed
// client that still seems to hold it answers no one.
TEST(Window, NextStartAfterTheClientEndedOpensItsOwnWindow) {
  REQUIRE_DISPLAY();
  TempDir home;
  for (const char* how : {"ctrl+q", "SIGKILL"}) {
    SCOPED_TRACE(how);
    auto first = startClient(home, {});
    ASSERT_TRUE(first);
    const std::string wid = windowOf(first->child->pid());
    ASSERT_FALSE(wid.empty()) << first->output();
    if (std::string(how) == "SIGKILL")
      (void)first->child->signal(SIGKILL);
    else
      xdotool({"windowfocus", "--sync", wid, "key", how});
    ASSERT_TRUE(finish(*first, 30s));
    auto next = startClient(home, {});
    ASSERT_TRUE(next);
    EXPECT_FALSE(windowOf(next->child->pid()).empty()) << next->output();
    (void)next->child->signal(SIGKILL);
    ASSERT_TRUE(finish(*next, 30s));
  }
}

// The checks on what a client prints let the platform's notes about the
// machine pass (here: a missing accessibility bus, a locale the C library
// lacks) and keep every warning of the client's own: a state file that
// cannot be written is one.
TEST(Window, OwnWarningsStandOutAmongThePlatformsNotes) {
  REQUIRE_DISPLAY();
  TempDir home;
  const std::string state = home / ".config/vesk/window-state.ini";
  fs::create_directories(state);  // no file can take its place
  auto p = startClient(home, {}, {"LC_ALL=xx_XX.UTF-8", "AT_SPI_BUS_ADDRESS=unix:path=" + home / "no-a11y-bus"});
  ASSERT_TRUE(p);
  const std::string wid = windowOf(p->child->pid());
  ASSERT_FALSE(wid.empty()) << p->output();
  xdotool({"windowfocus", "--sync", wid, "key", "ctrl+q"});
  auto st = finish(*p, 30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->text() << "\n" << p->output();

  const std::string out = p->output();
  EXPECT_NE(out.find("Gtk-WARNING **"), std::string::npos) << out;
  EXPECT_NE(out.find("dbind-WARNING **"), std::string::npos) << out;
  const auto ours = lines(withoutPlatformNotes(out));
  ASSERT_EQ(ours.size(), 1u) << out;
  EXPECT_NE(ours[0].find("vesk-WARNING **"), std::string::npos) << ours[0];
  EXPECT_NE(ours[0].find("cannot keep the window's state in " + state + ": "), std::string::npos) << ours[0];
}

// A window start that cannot reach a display ends with 1 and points to
// -serve, without serving anything.
TEST(Window, WithoutDisplayEndsWithOneAndPointsToServe) {
  TempDir home;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  } cases[] = {
      {"no display", {}, {}, "error: no display (DISPLAY and WAYLAND_DISPLAY are not set)"},
      {"display not there", {}, {"DISPLAY=:4242"}, "error: cannot open display :4242"},
      {"snapshot", {"-snapshot", home / "shot.png"}, {}, "error: no display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = c.env;
    extra.push_back("HOME=" + home.path);
    vesk::process::Launch launch;
    launch.program = VESK_BINARY;
    launch.args = c.args;
    launch.env = environment({"HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}, extra);
    auto p = Proc::start(std::move(launch), false);
    ASSERT_TRUE(p);
    auto st = finish(*p, 30s);
    ASSERT_TRUE(st) << "did not end";
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 1) << p->output();
    EXPECT_NE(p->output().find(c.says), std::string::npos) << p->output();
    EXPECT_NE(p->output().find("run with -serve"), std::string::npos) << p->output();
    EXPECT_EQ(p->output().find("serving at"), std::string::npos) << p->output();
  }
  EXPECT_FALSE(fs::exists(home / "shot.png"));
}

}  // namespace
