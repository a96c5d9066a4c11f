// The session's status item and notifications, as a panel sees them: the
// built client opens its window under a display (Xvfb) on a private
// session bus where tests/integration/panel_services.py plays the panel
// (StatusNotifierWatcher) and the notification service. The menu is read
// and clicked over com.canonical.dbusmenu; the session runs a fake
// openconnect that brings up a real utun79, as root.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <net/if.h>

#include <algorithm>

#include "common/sandbox.h"
#include "fixture.h"
#include "secret/store.h"

namespace vesk::testing {
namespace {

const std::string kPassword = "Pw-4tray!q";
const std::string kTunAddr = "10.201.0.50";

// Brings up utun79 with kTunAddr and runs until a signal. SIGINT (the
// supervisor's stop) takes the tunnel down quietly; SIGTERM (sent by the
// test) ends it the way a server does, with a telling line and status 1;
// the line ends in a byte that is not UTF-8, as output sometimes does.
const char* kFakeOpenconnect = R"sh(#!/bin/sh
d=$(dirname "$0")
if [ "$#" -eq 1 ] && [ "$1" = "--version" ]; then exit 0; fi
IFS= read -r line || line=''
printf '%s\n' "$line" > "$d/stdin"
down() { ip link set utun79 down 2>/dev/null; ip tuntap del dev utun79 mode tun 2>/dev/null; }
trap 'echo INT >> "$d/events"; down; exit 0' INT
trap 'printf "Session terminated by server; exiting. \\377\\n"; down; exit 1' TERM
# The connection to the server lost (USR1), and made again on request (USR2),
# in openconnect's words.
trap 'echo "CSTP Dead Peer Detection detected dead peer!"' USR1
trap 'printf "Caller paused the connection\\nUser requested reconnect\\nCSTP connected. DPD 90, Keepalive 32400\\n"' USR2
ip tuntap add dev utun79 mode tun || exit 1
ip addr add @ADDR@/32 dev utun79
ip link set utun79 up
echo "Connected as @ADDR@, using SSL"
echo $$ > "$d/pid"
while :; do sleep 1 & wait $!; done
)sh";

bool tunnelUp() { return if_nametoindex("utun79") != 0; }

// The panel and the notification service, as a child of the test.
struct Panel {
  std::unique_ptr<Proc> proc;

  static std::unique_ptr<Panel> start() {
    auto p = std::make_unique<Panel>();
    process::Launch launch;
    launch.program = "/usr/bin/python3";
    launch.args = {std::string(VESK_SOURCE_DIR) + "/tests/integration/panel_services.py"};
    p->proc = Proc::start(std::move(launch), true);
    if (!p->proc || !waitUntil([&] { return !p->events("ready").empty(); })) return nullptr;
    return p;
  }
  ~Panel() {
    if (!proc) return;
    proc->closeStdin();
    if (!proc->child->waitFor(5s)) (void)proc->child->signal(SIGKILL);
    proc->child->wait();
  }
  std::vector<nlohmann::json> events(const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines(proc->output())) {
      auto e = nlohmann::json::parse(l, nullptr, false);
      if (e.is_object() && e.value("event", "") == kind) out.push_back(e);
    }
    return out;
  }
};

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  std::string toggleType;
  int toggleState = -1;
};

// The registered item, reached over the session bus.
struct Item {
  GDBusConnection* bus = nullptr;
  std::string service, path, menuPath;

  ~Item() { g_clear_object(&bus); }

  GVariant* call(const std::string& object, const char* iface, const char* method, GVariant* args,
                 const char* reply) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, service.c_str(), object.c_str(), iface, method, args,
                                              G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    // A failed call answers nothing; the waits on its answer report it.
    if (err) g_error_free(err);
    return r;
  }

  std::string property(const char* name) {
    GVariant* r = call(path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!r) return "";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }
  std::string title() { return property("Title"); }

  // The top level of the menu, separators left out.
  std::vector<MenuEntry> menu() {
    std::vector<MenuEntry> out;
    GVariant* r = call(menuPath, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r) return out;
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); i++) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* node = g_variant_get_variant(boxed);
      GVariant* props = g_variant_get_child_value(node, 1);
      MenuEntry e;
      g_variant_get_child(node, 0, "i", &e.id);
      const char* s = nullptr;
      if (g_variant_lookup(props, "type", "&s", &s) && std::string(s) == "separator") {
        for (GVariant* v : {props, node, boxed}) g_variant_unref(v);
        continue;
      }
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      gboolean b = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
      if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.toggleType = s;
      g_variant_lookup(props, "toggle-state", "i", &e.toggleState);
      out.push_back(e);
      for (GVariant* v : {props, node, boxed}) g_variant_unref(v);
    }
    for (GVariant* v : {children, root, r}) g_variant_unref(v);
    return out;
  }

  std::optional<MenuEntry> entry(const std::string& label) {
    for (const auto& e : menu())
      if (e.label == label) return e;
    return std::nullopt;
  }
  bool checked(const std::string& label) {
    auto e = entry(label);
    return e && e->toggleState == 1;
  }

  void click(const std::string& label) {
    auto e = entry(label);
    ASSERT_TRUE(e) << "no menu entry " << label;
    GVariant* r = call(menuPath, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", e->id, "clicked", g_variant_new_int32(0), 0u), "()");
    if (r) g_variant_unref(r);
  }
};

// xdotool with its arguments; its standard output.
std::string xdotool(const std::vector<std::string>& args) {
  process::Launch launch;
  launch.program = "xdotool";
  launch.args = args;
  launch.sinkStderr = false;
  auto r = process::run(std::move(launch), 30s);
  return r ? r->output : "";
}

std::string visibleWindow(pid_t pid) {
  std::string out = xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", "Stormglider"});
  return out.substr(0, out.find('\n'));
}

// The texts the item and the notifications use, per language.
struct Language {
  const char* lang;
  const char* disconnected;
  const char* connectedLine;  // followed by the address
  const char* errorLine;      // followed by the reason
  const char* connect;
  const char* disconnect;
  const char* show;
  const char* keepRunning;
  const char* quit;
  const char* connectedSummary;
  const char* connectedBody;  // followed by the address
  const char* endedSummary;
  const char* reconnecting;
  const char* lostSummary;
};

const Language kEnglish = {"C", "Disconnected", "Connected — ", "Error — ", "Connect…", "Disconnect",
                           "Show window", "Keep running in the tray", "Quit", "VPN connected",
                           "Tunnel address ", "VPN session ended", "Reconnecting…", "Connection lost — reconnecting"};
const Language kItalian = {"it_IT.UTF-8", "Non connesso", "Connesso — ", "Errore — ", "Connetti…",
                           "Disconnetti", "Mostra finestra", "Resta attivo nell'area di notifica", "Esci",
                           "VPN connessa", "Indirizzo del tunnel ", "Sessione VPN terminata", "Riconnessione…",
                           "Connessione persa — riconnessione in corso"};

class StatusItem : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no DISPLAY (run under xvfb-run -a)";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a keyring session (tests/keyring-session)";
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
      GTEST_SKIP() << "needs root and /dev/net/tun: the session brings up utun79";
    if (!inPrivateHost(PrivateHost::net))
      GTEST_SKIP() << "brings up utun79: runs only in a network namespace of its own (one test a run, as ctest does)";
    if (tunnelUp()) GTEST_SKIP() << "utun79 exists already (a tunnel is up): not touching it";
    user = "tray-" + std::to_string(getpid());
    ASSERT_TRUE(secret::Set(user, kPassword));
    fs::create_directories(home / ".config/vesk");
    writeFile(home / ".config/vesk/vpn.json", R"({"server": "vpn.example.com", "username": ")" + user + "\"}");
    // The window module and the icons beside the copied executable, as in
    // the build tree.
    const fs::path built = fs::path(VESK_BINARY).parent_path();
    fs::copy_file(built / "vesk-vpn-gui-gtk.so", bundle.root / "MacOS/vesk-vpn-gui-gtk.so");
    fs::copy(built / "icons", bundle.root / "MacOS/icons", fs::copy_options::recursive);
    std::string fake = kFakeOpenconnect;
    for (size_t at; (at = fake.find("@ADDR@")) != std::string::npos;) fake.replace(at, 6, kTunAddr);
    writeFile(bundle.oc, fake, fs::perms(0755));
  }
  void TearDown() override {
    if (client && client->child && !client->child->waitFor(0ms)) {
      (void)client->child->signal(SIGKILL);
      client->child->wait();
    }
    for (pid_t p : processesWith(bundle.root.path)) kill(p, SIGKILL);
    if (tunnelUp() && std::system("ip tuntap del dev utun79 mode tun") != 0) ADD_FAILURE() << "utun79 is left behind";
    if (!user.empty()) (void)secret::Delete(user);
  }

  void startClient(const Language& l) {
    process::Launch launch;
    launch.program = bundle.exe;
    launch.env = environment({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "LANG", "LC_ALL",
                              "LC_MESSAGES", "LANGUAGE"},
                             {"HOME=" + home.path, std::string("LANG=") + l.lang});
    client = Proc::start(std::move(launch), false);
    ASSERT_TRUE(client);
    ASSERT_FALSE(visibleWindowOfClient().empty()) << client->output();
  }

  // Waits inside one X connection, so the display keeps a client while the
  // window opens. Run under a server started with -noreset: between two
  // clients of one test the display is otherwise briefly gone.
  std::string visibleWindowOfClient() {
    std::string out = xdotool({"search", "--all", "--sync", "--onlyvisible", "--pid", std::to_string(client->child->pid()),
                               "--name", "Stormglider"});
    return out.substr(0, out.find('\n'));
  }

  // The item of this client, once the panel has it.
  std::unique_ptr<Item> itemOf(Panel& panel) {
    auto item = std::make_unique<Item>();
    item->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const size_t seen = registered;
    if (!waitUntil([&] { return panel.events("item").size() > seen; }, 30s)) return nullptr;
    auto e = panel.events("item")[seen];
    registered = seen + 1;
    item->service = e["service"];
    item->path = e["path"];
    item->menuPath = item->property("Menu");
    return item;
  }

  // "Connect…" in the panel brings up the window with the code dialog;
  // the code is typed there like a user would.
  void connectFromMenu(Item& item, const Language& l) {
    fs::remove(bundle.ocDir + "/pid");
    item.click(l.connect);
    const std::string wid = visibleWindowOfClient();
    ASSERT_FALSE(wid.empty());
    std::this_thread::sleep_for(2s);  // the page reads the status, then opens the dialog
    xdotool({"windowfocus", "--sync", wid, "type", "--delay", "60", "123456"});
    xdotool({"windowfocus", "--sync", wid, "key", "Return"});
    ASSERT_TRUE(waitUntil([&] { return bundle.has("pid"); }, 15s)) << "no session started\n" << client->output();
    EXPECT_EQ(bundle.record("stdin"), kPassword + "123456\n");
    ASSERT_TRUE(waitUntil([&] { return item.title().ends_with(l.connectedLine + kTunAddr); }, 15s)) << item.title();
  }

  bool ends(std::chrono::milliseconds limit = 30s) {
    auto st = client->child->waitFor(limit);
    return st && st->success();
  }

  TempDir home;
  Bundle bundle;
  std::string user;
  std::unique_ptr<Proc> client;
  size_t registered = 0;
};

// The item shows the state and drives the session; the desktop hears of a
// session that came up and of one that ended unasked, not of one the user
// ended. In both languages.
TEST_F(StatusItem, FollowsTheSessionAndNotifies) {
  auto panel = Panel::start();
  ASSERT_TRUE(panel) << "the test panel did not start";
  for (const Language* l : {&kEnglish, &kItalian}) {
    SCOPED_TRACE(l->lang);
    startClient(*l);
    auto item = itemOf(*panel);
    ASSERT_TRUE(item) << "the item never registered\n" << client->output();
    EXPECT_EQ(item->property("IconName"), "vesk-vpn-disconnected-symbolic");
    EXPECT_EQ(item->title(), std::string("Stormglider · Vesk Vantu: ") + l->disconnected);
    struct Expect {
      std::string label;
      bool enabled;
    };
    auto menuIs = [&](const std::vector<Expect>& want) {
      auto got = item->menu();
      if (got.size() != want.size()) return false;
      for (size_t i = 0; i < want.size(); i++)
        if (got[i].label != want[i].label || got[i].enabled != want[i].enabled) return false;
      return true;
    };
    auto menuText = [&] {
      std::string s;
      for (const auto& e : item->menu()) s += e.label + (e.enabled ? "" : " (disabled)") + "\n";
      return s;
    };
    EXPECT_TRUE(waitUntil([&] {
      return menuIs({{l->disconnected, false}, {l->connect, true}, {l->disconnect, false}, {l->show, true},
                     {l->keepRunning, true}, {l->quit, true}});
    })) << menuText();
    auto keep = item->entry(l->keepRunning);
    ASSERT_TRUE(keep);
    EXPECT_EQ(keep->toggleType, "checkmark");
    EXPECT_EQ(keep->toggleState, 0) << "off by default";

    const size_t before = panel->events("notify").size();
    connectFromMenu(*item, *l);
    EXPECT_EQ(item->property("IconName"), "vesk-vpn-connected-symbolic");
    const std::string connectedLine = l->connectedLine + kTunAddr;
    EXPECT_TRUE(waitUntil([&] {
      return menuIs({{connectedLine, false}, {l->connect, false}, {l->disconnect, true}, {l->show, true},
                     {l->keepRunning, true}, {l->quit, true}});
    })) << menuText();
    ASSERT_TRUE(waitUntil([&] { return panel->events("notify").size() == before + 1; }));
    auto up = panel->events("notify").back();
    EXPECT_EQ(up["summary"], l->connectedSummary);
    EXPECT_EQ(up["body"], l->connectedBody + kTunAddr);
    EXPECT_EQ(up["app"], "Stormglider · Vesk Vantu");

    // The connection to the server lost and made again: the same session.
    // A loss that heals at once is worth no word; one that lasts, one.
    ASSERT_EQ(kill(bundle.fakePid(), SIGUSR1), 0);
    EXPECT_TRUE(waitUntil([&] { return item->title().ends_with(l->reconnecting); }, 15s)) << item->title();
    ASSERT_EQ(kill(bundle.fakePid(), SIGUSR2), 0);
    EXPECT_TRUE(waitUntil([&] { return item->title().ends_with(connectedLine); }, 15s)) << item->title();
    ASSERT_EQ(kill(bundle.fakePid(), SIGUSR1), 0);
    EXPECT_TRUE(waitUntil([&] { return item->title().ends_with(l->reconnecting); }, 15s)) << item->title();
    EXPECT_EQ(item->property("IconName"), "vesk-vpn-connecting-symbolic");
    EXPECT_TRUE(waitUntil([&] {
      return menuIs({{l->reconnecting, false}, {l->connect, false}, {l->disconnect, true}, {l->show, true},
                     {l->keepRunning, true}, {l->quit, true}});
    })) << menuText();
    ASSERT_TRUE(waitUntil([&] { return panel->events("notify").size() == before + 2; }, 15s));
    EXPECT_EQ(panel->events("notify").back()["summary"], l->lostSummary);
    ASSERT_EQ(kill(bundle.fakePid(), SIGUSR2), 0);
    EXPECT_TRUE(waitUntil([&] { return item->title().ends_with(connectedLine); }, 15s)) << item->title();
    EXPECT_EQ(item->property("IconName"), "vesk-vpn-connected-symbolic");

    // Ended from the menu: the tunnel goes, and nobody is told.
    item->click(l->disconnect);
    EXPECT_TRUE(waitUntil([&] { return item->title().ends_with(l->disconnected); }, 15s)) << item->title();
    EXPECT_TRUE(bundle.interrupted());
    EXPECT_TRUE(waitUntil([&] { return !tunnelUp() && bundle.sessionProcesses().empty(); }));

    // Ended by the far side: the reason reaches the desktop, as text.
    connectFromMenu(*item, *l);
    ASSERT_TRUE(waitUntil([&] { return panel->events("notify").size() == before + 3; }));
    ASSERT_EQ(kill(bundle.fakePid(), SIGTERM), 0);
    // The stray byte reaches the desktop as U+FFFD.
    const std::string reason = "Session terminated by server; exiting. \uFFFD";
    EXPECT_TRUE(waitUntil([&] { return item->title().ends_with(l->errorLine + reason); }, 15s)) << item->title();
    EXPECT_EQ(item->property("IconName"), "vesk-vpn-error-symbolic");
    ASSERT_TRUE(waitUntil([&] { return panel->events("notify").size() == before + 4; }));
    auto ended = panel->events("notify").back();
    EXPECT_EQ(ended["summary"], l->endedSummary);
    EXPECT_EQ(ended["body"], reason);
    EXPECT_EQ(ended["replaces"], panel->events("notify")[before + 2]["id"]) << "one notification of ours at a time";
    EXPECT_TRUE(waitUntil([&] {
      auto e = item->entry(l->connect);
      return e && e->enabled;
    }));

    item->click(l->quit);
    EXPECT_TRUE(ends()) << client->output();
    EXPECT_EQ(panel->events("notify").size(), before + 4);
    // The platform's notes about the machine aside (no Italian locale, no
    // accessibility bus), nothing warns.
    const std::string out = withoutPlatformNotes(client->output());
    auto count = [&](const std::string& what) {
      size_t n = 0;
      for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
      return n;
    };
    EXPECT_EQ(count("CRITICAL"), 0u) << client->output();
    EXPECT_EQ(count("WARNING"), 0u) << client->output();
  }
}

// With the toggle on, closing the window hides it and the session stays;
// "Quit" still ends both. The toggle is remembered beside the frame.
TEST_F(StatusItem, KeepRunningHidesTheWindowAndKeepsTheSession) {
  auto panel = Panel::start();
  ASSERT_TRUE(panel) << "the test panel did not start";
  startClient(kEnglish);
  auto item = itemOf(*panel);
  ASSERT_TRUE(item) << client->output();
  item->click(kEnglish.keepRunning);
  ASSERT_TRUE(waitUntil([&] { return item->checked(kEnglish.keepRunning); }));
  const std::string state = home / ".config/vesk/window-state.ini";
  EXPECT_TRUE(waitUntil([&] { return readFile(state).find("keep-running=true") != std::string::npos; }));

  connectFromMenu(*item, kEnglish);
  struct Close {
    const char* how;
    std::vector<std::string> keys;  // empty: the header bar's close button
  } closes[] = {{"close button", {}}, {"ctrl+w", {"key", "ctrl+w"}}};
  for (const auto& c : closes) {
    SCOPED_TRACE(c.how);
    const std::string wid = visibleWindowOfClient();
    ASSERT_FALSE(wid.empty());
    if (c.keys.empty()) {
      std::string geometry = xdotool({"getwindowgeometry", "--shell", wid});
      auto field = [&](const std::string& k) {
        auto at = geometry.find(k + "=");
        return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + k.size() + 1);
      };
      xdotool({"mousemove", std::to_string(field("X") + field("WIDTH") - 22), std::to_string(field("Y") + 22),
               "click", "1"});
    } else {
      std::vector<std::string> args = {"windowfocus", "--sync", wid};
      args.insert(args.end(), c.keys.begin(), c.keys.end());
      xdotool(args);
    }
    EXPECT_TRUE(waitUntil([&] { return visibleWindow(client->child->pid()).empty(); })) << "the window stays shown";
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(client->child->waitFor(0ms)) << "the process ended";
    EXPECT_TRUE(item->title().ends_with(kEnglish.connectedLine + kTunAddr)) << item->title();
    EXPECT_FALSE(bundle.interrupted());
    item->click(kEnglish.show);
    EXPECT_FALSE(visibleWindowOfClient().empty()) << "Show window brought nothing up";
  }

  item->click(kEnglish.quit);
  EXPECT_TRUE(ends()) << client->output();
  EXPECT_TRUE(bundle.interrupted());
  EXPECT_TRUE(waitUntil([&] { return !tunnelUp() && bundle.sessionProcesses().empty(); }));
  const std::string saved = readFile(state);
  EXPECT_NE(saved.find("[VeskStormgliderMainWindow]"), std::string::npos) << saved;
  EXPECT_NE(saved.find("keep-running=true"), std::string::npos) << saved;

  startClient(kEnglish);
  auto again = itemOf(*panel);
  ASSERT_TRUE(again);
  EXPECT_TRUE(waitUntil([&] { return again->checked(kEnglish.keepRunning); })) << "the toggle was not remembered";
  xdotool({"windowfocus", "--sync", visibleWindowOfClient(), "key", "ctrl+q"});
  EXPECT_TRUE(ends());
}

// Without a panel the item shows nowhere, so the toggle cannot hide the
// window: closing quits as before, and nothing is reported.
TEST_F(StatusItem, WithoutAPanelClosingQuitsAsBefore) {
  writeFile(home / ".config/vesk/window-state.ini", "[Tray]\nkeep-running=true\n");
  startClient(kEnglish);
  xdotool({"windowfocus", "--sync", visibleWindowOfClient(), "key", "ctrl+w"});
  EXPECT_TRUE(ends()) << client->output();
  // Closed before the page has loaded (a slow, sanitized build), the
  // engine's own process reports the loads its network process took down
  // with it; nothing else may appear but the platform's notes about the
  // machine.
  std::string ours;
  for (const auto& l : lines(withoutPlatformNotes(client->output())))
    if (!l.starts_with("ERROR: WebKit encountered an internal error.") && !l.starts_with("Source/WebKit/"))
      ours += l + "\n";
  EXPECT_EQ(ours, "") << client->output();
}

}  // namespace
}  // namespace vesk::testing
