// The status item through libayatana-appindicator: the panel shows it over
// D-Bus (StatusNotifierItem, its menu as com.canonical.dbusmenu). The
// notifications go straight to org.freedesktop.Notifications, so that a
// desktop without a notification service costs nothing and says nothing.
#include "app/tray_gtk.h"
#include "app/window_texts.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vesk::app {

namespace {

constexpr const char* kItemId = "vesk-vpn-gui";
constexpr const char* kAppName = "Stormglider · Vesk Vantu";
constexpr const char* kDesktopId = "org.vesk.Stormglider";
// A failure reason is openconnect's own line and can be long; the menu
// shows its start, the notification all of it.
constexpr glong kReasonChars = 60;
// A connection being made again is worth a word only when it lasts: most
// heal before the user could read it.
constexpr guint kLostNoticeSeconds = 5;

struct Texts {
  const char* disconnected;
  const char* connecting;
  const char* connected;
  const char* error;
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

// From the page's catalogue (static/js/catalogue.js, WINDOW_TEXTS).
template <class L>
constexpr Texts textsIn = {
    L::trayDisconnected, L::trayConnecting, L::trayConnected, L::trayError,
    L::trayConnect, L::trayDisconnect, L::trayShow, L::trayKeepRunning, L::trayQuit,
    L::trayConnectedSummary, L::trayConnectedBody, L::trayEndedSummary,
    L::trayReconnecting, L::trayLostSummary,
};

constexpr Texts kEnglish = textsIn<catalogue::En>;
constexpr Texts kItalian = textsIn<catalogue::It>;

const Texts* gTexts = nullptr;  // set by traySetLanguage, on the GTK thread
Tray* gTray = nullptr;          // the running item, for a change of language

// The window tells the item its language before the item shows anything.
const Texts& texts() { return gTexts ? *gTexts : kEnglish; }

const char* iconFor(vesk_state state) {
  switch (state) {
    // A connected session re-making its connection looks like a connect.
    case vesk_state::kConnecting:
    case vesk_state::kReconnecting: return "vesk-vpn-connecting-symbolic";
    case vesk_state::kConnected: return "vesk-vpn-connected-symbolic";
    case vesk_state::kError: return "vesk-vpn-error-symbolic";
    case vesk_state::kDisconnected: break;
  }
  return "vesk-vpn-disconnected-symbolic";
}

// Beside the module in the build tree, or <prefix>/share/icons under the
// prefix it is installed in; without either the icon theme finds them.
std::string iconFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&traySetLanguage), &info) || !info.dli_fname) return {};
  gchar* dir = g_path_get_dirname(info.dli_fname);
  std::string found;
  for (const char* rel : {"icons", "../../share/icons/hicolor/scalable/status"}) {
    gchar* folder = g_build_filename(dir, rel, nullptr);
    gchar* probe = g_build_filename(folder, "vesk-vpn-disconnected-symbolic.svg", nullptr);
    if (found.empty() && g_file_test(probe, G_FILE_TEST_IS_REGULAR)) found = folder;
    g_free(probe);
    g_free(folder);
  }
  g_free(dir);
  return found;
}

std::string shortened(const std::string& text) {
  if (g_utf8_strlen(text.c_str(), -1) <= kReasonChars) return text;
  gchar* head = g_utf8_substring(text.c_str(), 0, kReasonChars - 1);
  std::string out = std::string(head) + "…";
  g_free(head);
  return out;
}

}  // namespace

class Tray : public std::enable_shared_from_this<Tray> {
 public:
  vesk_session session{};
  TrayWindow window;
  bool keepRunning = false;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* stateItem = nullptr;
  GtkWidget* connectItem = nullptr;
  GtkWidget* disconnectItem = nullptr;
  GtkWidget* showItem = nullptr;
  GtkWidget* keepItem = nullptr;
  GtkWidget* quitItem = nullptr;
  GDBusConnection* bus = nullptr;
  guint32 lastNotification = 0;
  guint lostTimer = 0;  // the pending "connection lost" word
  vesk_state state = vesk_state::kDisconnected;
  std::string ip;
  std::string error;

  std::string stateLine() const {
    const Texts& t = texts();
    switch (state) {
      case vesk_state::kConnected: return ip.empty() ? t.connected : std::string(t.connected) + " — " + ip;
      case vesk_state::kConnecting: return t.connecting;
      case vesk_state::kReconnecting: return t.reconnecting;
      case vesk_state::kError: return error.empty() ? t.error : std::string(t.error) + " — " + shortened(error);
      case vesk_state::kDisconnected: break;
    }
    return t.disconnected;
  }

  // Labels, sensitivity, icon and the hover text, from the state.
  void refresh() {
    const Texts& t = texts();
    const std::string line = stateLine();
    gtk_menu_item_set_label(GTK_MENU_ITEM(stateItem), line.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(connectItem), t.connect);
    gtk_menu_item_set_label(GTK_MENU_ITEM(disconnectItem), t.disconnect);
    gtk_menu_item_set_label(GTK_MENU_ITEM(showItem), t.show);
    gtk_menu_item_set_label(GTK_MENU_ITEM(keepItem), t.keepRunning);
    gtk_menu_item_set_label(GTK_MENU_ITEM(quitItem), t.quit);
    const bool live = state != vesk_state::kDisconnected && state != vesk_state::kError;
    gtk_widget_set_sensitive(connectItem, !live);
    gtk_widget_set_sensitive(disconnectItem, live);
    // Panels show the title on hover (this libayatana has no tool tip).
    app_indicator_set_title(indicator, (std::string(kAppName) + ": " + line).c_str());
    app_indicator_set_icon_full(indicator, iconFor(state), line.c_str());
  }

  // A change of the session; announce is false for the state found at start.
  void apply(vesk_state nextState, std::string nextIp, std::string nextError, bool announce) {
    // A connection made again is the same session: no second "connected".
    const bool becameConnected = nextState == vesk_state::kConnected && state != vesk_state::kConnected &&
                                 state != vesk_state::kReconnecting;
    const bool ended = nextState == vesk_state::kError && state != vesk_state::kError;
    const bool lost = nextState == vesk_state::kReconnecting && state != vesk_state::kReconnecting;
    if (nextState != vesk_state::kReconnecting) cancelLostNotice();
    state = nextState;
    ip = std::move(nextIp);
    error = std::move(nextError);
    refresh();
    if (!announce) return;
    const Texts& t = texts();
    // Only an end nobody asked for comes to "error"; a requested one
    // settles in "disconnected" and needs no word.
    if (becameConnected) notifyDesktop(t.connectedSummary, std::string(t.connectedBody) + ip, "network.connected");
    if (ended) notifyDesktop(t.endedSummary, error, "network.disconnected");
    if (lost) {
      lostTimer = g_timeout_add_seconds_full(
          G_PRIORITY_DEFAULT, kLostNoticeSeconds,
          +[](gpointer data) -> gboolean {
            if (auto tray = static_cast<std::weak_ptr<Tray>*>(data)->lock()) {
              tray->lostTimer = 0;
              if (tray->indicator) tray->notifyDesktop(texts().lostSummary, "", "network.disconnected");
            }
            return G_SOURCE_REMOVE;
          },
          new std::weak_ptr<Tray>(weak_from_this()),
          +[](gpointer data) { delete static_cast<std::weak_ptr<Tray>*>(data); });
    }
  }

  void cancelLostNotice() {
    if (lostTimer) g_source_remove(lostTimer);
    lostTimer = 0;
  }

  void notifyDesktop(const char* summary, const std::string& body, const char* category) {
    if (!bus) return;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopId));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(category));
    // The body may be read as markup: openconnect's text must stay text.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    GVariant* args = g_variant_new("(susss@asa{sv}i)", kAppName, lastNotification, iconFor(state), summary,
                                   escaped, g_variant_new_strv(nullptr, 0), &hints, -1);
    g_free(escaped);
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onNotified,
                           new std::weak_ptr<Tray>(weak_from_this()));
  }

  // The id lets the next notification replace this one. Without a
  // notification service the call fails, which is no fault of ours.
  static void onNotified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<Tray>> ref(static_cast<std::weak_ptr<Tray>*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply) return;
    if (auto tray = ref->lock()) g_variant_get(reply, "(u)", &tray->lastNotification);
    g_variant_unref(reply);
  }
};

namespace {

struct Change {
  std::weak_ptr<Tray> tray;
  vesk_state state;
  std::string ip, error;
};

gboolean applyChange(gpointer data) {
  auto* c = static_cast<Change*>(data);
  if (auto tray = c->tray.lock(); tray && tray->indicator) tray->apply(c->state, c->ip, c->error, true);
  return G_SOURCE_REMOVE;
}

void dropChange(gpointer data) { delete static_cast<Change*>(data); }

// The failure reason is openconnect's output, bytes as they came; labels,
// titles and D-Bus strings must be valid UTF-8.
std::string validText(const char* s) {
  if (!s) return {};
  gchar* valid = g_utf8_make_valid(s, -1);
  std::string out = valid;
  g_free(valid);
  return out;
}

// On the thread that changed the session: the change is copied and
// queued for the GTK thread, in order.
void onSessionChange(void* data, vesk_state state, const char* ip, const char* error) {
  auto* change = new Change{static_cast<Tray*>(data)->weak_from_this(), state, validText(ip), validText(error)};
  g_idle_add_full(G_PRIORITY_DEFAULT, applyChange, change, dropChange);
}

void onStartStatus(void* data, vesk_state state, const char* ip, const char* error) {
  static_cast<Tray*>(data)->apply(state, validText(ip), validText(error), false);
}

GtkWidget* addItem(GtkWidget* menu, GtkWidget* item) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void addSeparator(GtkWidget* menu) { addItem(menu, gtk_separator_menu_item_new()); }

template <typename F>
void onActivate(GtkWidget* item, Tray* tray, F) {
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { F{}(*static_cast<Tray*>(data)); }),
                   tray);
}

}  // namespace

std::shared_ptr<Tray> trayStart(const vesk_session& session, TrayWindow window, bool keepRunning) {
  auto tray = std::make_shared<Tray>();
  Tray& t = *tray;
  t.session = session;
  t.window = std::move(window);
  t.keepRunning = keepRunning;
  t.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

  // Ours to destroy: the indicator gives up its own reference when it goes.
  t.menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  t.stateItem = addItem(t.menu, gtk_menu_item_new_with_label(""));
  gtk_widget_set_sensitive(t.stateItem, FALSE);
  addSeparator(t.menu);
  t.connectItem = addItem(t.menu, gtk_menu_item_new_with_label(""));
  t.disconnectItem = addItem(t.menu, gtk_menu_item_new_with_label(""));
  t.showItem = addItem(t.menu, gtk_menu_item_new_with_label(""));
  addSeparator(t.menu);
  t.keepItem = addItem(t.menu, gtk_check_menu_item_new_with_label(""));
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(t.keepItem), keepRunning);
  addSeparator(t.menu);
  t.quitItem = addItem(t.menu, gtk_menu_item_new_with_label(""));
  gtk_widget_show_all(t.menu);

  onActivate(t.connectItem, &t, [](Tray& x) { x.window.requestCode(); });
  onActivate(t.disconnectItem, &t, [](Tray& x) { x.session.disconnect(x.session.ctx); });
  onActivate(t.showItem, &t, [](Tray& x) { x.window.show(); });
  onActivate(t.quitItem, &t, [](Tray& x) { x.window.quit(); });
  g_signal_connect(t.keepItem, "toggled", G_CALLBACK(+[](GtkCheckMenuItem* item, gpointer data) {
                     Tray& x = *static_cast<Tray*>(data);
                     x.keepRunning = gtk_check_menu_item_get_active(item);
                     x.window.keepRunningChanged(x.keepRunning);
                   }),
                   &t);

  // No legacy (XEmbed) icon when no panel hosts items: it would open and
  // drop X windows of its own and cost memory for nothing to see.
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  klass->fallback = nullptr;
  klass->unfallback = nullptr;
  g_type_class_unref(klass);
  t.indicator = app_indicator_new(kItemId, iconFor(vesk_state::kDisconnected), APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  if (const std::string icons = iconFolder(); !icons.empty())
    app_indicator_set_icon_theme_path(t.indicator, icons.c_str());
  app_indicator_set_menu(t.indicator, GTK_MENU(t.menu));
  // A panel that goes away while the window is hidden would leave no way
  // back to it.
  g_signal_connect(t.indicator, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     if (!connected) static_cast<Tray*>(data)->window.unhide();
                   }),
                   &t);

  // Watching first: a change while the status is read is queued behind it.
  t.session.watch(t.session.ctx, onSessionChange, &t);
  t.session.status(t.session.ctx, onStartStatus, &t);
  app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
  gTray = &t;
  return tray;
}

void trayStop(Tray& tray) {
  if (!tray.indicator) return;
  tray.session.watch(tray.session.ctx, nullptr, nullptr);
  tray.cancelLostNotice();
  if (gTray == &tray) gTray = nullptr;
  g_signal_handlers_disconnect_by_data(tray.indicator, &tray);
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_clear_object(&tray.indicator);
  gtk_widget_destroy(tray.menu);
  g_clear_object(&tray.menu);
  g_clear_object(&tray.bus);
}

bool trayKeepsRunning(const Tray& tray) {
  if (!tray.keepRunning || !tray.indicator) return false;
  gboolean shown = FALSE;
  g_object_get(tray.indicator, "connected", &shown, nullptr);
  return shown;
}

void traySetLanguage(const std::string& lang) {
  gTexts = lang == "it" ? &kItalian : &kEnglish;
  if (gTray) gTray->refresh();
}

}  // namespace vesk::app
