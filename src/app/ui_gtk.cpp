// The window shell on Linux: GTK 3 and WebKitGTK. One application object,
// one window whose content is the web view, the menus behind a header-bar
// button with their accelerators, the page's zoom and language, the
// navigation policy and the -snapshot mode.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/navigation.h"
#include "app/tray_gtk.h"
#include "app/ui.h"
#include "app/ui_lang.h"
#include "app/window_texts.h"
#include "base/paths.h"

namespace {

constexpr int kMinWidth = 360;
constexpr int kMinHeight = 560;
constexpr int kMaxSide = 32767;  // X11's own limit on a window side
// The page's own dark tone, so the window is never white before it paints.
constexpr GdkRGBA kBackground = {0.04, 0.09, 0.16, 1.0};
// Stands in for the frame autosave name: the group of the state file.
constexpr const char* kFrameName = "VeskStormgliderMainWindow";
constexpr const char* kStateFile = "window-state.ini";
// Our own lines among GLib's: "(vesk-vpn-gui:PID): vesk-WARNING **: ...".
constexpr const char* kLogDomain = "vesk";

struct PendingSnapshot {
  std::optional<std::string> path;
  double delay = 0;
};

PendingSnapshot& pendingSnapshot() {
  static PendingSnapshot p;
  return p;
}

std::optional<vesk_session>& pendingSession() {
  static std::optional<vesk_session> session;
  return session;
}

// Lives for one vesk_run; delayed work holds a reference so that it can
// never reach a shell that has already been taken down.
struct Shell {
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* web = nullptr;
  GtkMenuButton* menuButton = nullptr;
  std::string title;
  std::string url;
  std::string origin;
  std::optional<std::string> snapshotPath;
  double snapshotDelay = 0;
  bool loadFailed = false;
  bool stopped = false;
  guint snapshotTimer = 0;
  GCancellable* cancel = nullptr;
  std::shared_ptr<vesk::app::Tray> tray;
  bool pageLoaded = false;
  bool codeWanted = false;  // the code dialog, once the page is there
};

using ShellRef = std::shared_ptr<Shell>;

// Set by us (not by the user) for the engine's processes only; programs we
// start, such as the browser, get the environment without it.
constexpr const char* kNoDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";
bool gSetNoDmabuf = false;

// Stopping the loop is all a quit does: the window stays until vesk_run
// returns, and the entry point disconnects the session before exiting.
void quitApp(Shell& s) {
  s.stopped = true;
  g_application_quit(G_APPLICATION(s.app));
}

// ---- the window's state file ------------------------------------------
// Other parts of the window module keep their own keys in the same file:
// every write loads the file, changes its own keys and saves it whole.

std::optional<std::string> stateFilePath() {
  auto dir = vesk::paths::configDir();
  if (!dir) return std::nullopt;
  return vesk::paths::join({*dir, "vesk", kStateFile});
}

// The state file's keys, or an empty key file when there is none (or no
// place for one). The caller frees it.
GKeyFile* loadState() {
  GKeyFile* kf = g_key_file_new();
  if (const auto path = stateFilePath())
    g_key_file_load_from_file(kf, path->c_str(), static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS), nullptr);
  return kf;
}

void updateState(const std::function<void(GKeyFile*)>& change) {
  const auto path = stateFilePath();
  if (!path) return;
  GKeyFile* kf = loadState();
  change(kf);
  gsize length = 0;
  gchar* text = g_key_file_to_data(kf, &length, nullptr);
  const std::string dir = vesk::paths::dir(*path);
  // The settings folder is private to the user; the file is replaced by a
  // rename so that a crash never leaves half a file behind.
  GError* err = nullptr;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    const int e = errno;
    g_set_error(&err, G_FILE_ERROR, g_file_error_from_errno(e), "%s", g_strerror(e));
  } else
    g_file_set_contents_full(path->c_str(), text, static_cast<gssize>(length), G_FILE_SET_CONTENTS_CONSISTENT,
                             0600, &err);
  // The window works on without it, but the next start would silently
  // forget the frame, the zoom, the language and the tray toggle.
  if (err) {
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "cannot keep the window's state in %s: %s", path->c_str(), err->message);
    g_error_free(err);
  }
  g_free(text);
  g_key_file_free(kf);
}

// ---- the frame memory ------------------------------------------------

struct Frame {
  int x, y, width, height;
};

std::optional<Frame> loadFrame() {
  GKeyFile* kf = loadState();
  std::optional<Frame> frame;
  GError* err = nullptr;
  Frame f{};
  int* fields[] = {&f.x, &f.y, &f.width, &f.height};
  const char* keys[] = {"x", "y", "width", "height"};
  bool ok = true;
  for (int i = 0; i < 4 && ok; i++) {
    *fields[i] = g_key_file_get_integer(kf, kFrameName, keys[i], &err);
    if (err) {
      g_clear_error(&err);
      ok = false;
    }
  }
  if (ok && f.width >= kMinWidth && f.height >= kMinHeight && f.width <= kMaxSide && f.height <= kMaxSide &&
      std::abs(f.x) <= kMaxSide && std::abs(f.y) <= kMaxSide)
    frame = f;
  g_key_file_free(kf);
  return frame;
}

// A remembered position is used only while some monitor still shows the
// top of the window; otherwise it would reopen out of reach.
bool onSomeMonitor(const Frame& f) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  const GdkRectangle top = {f.x, f.y, f.width, 48};
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; i++) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
    if (gdk_rectangle_intersect(&top, &geometry, nullptr)) return true;
  }
  return false;
}

void saveFrame(GtkWindow* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdkWindow) return;
  // A maximised or full-screen size is not the frame to come back to.
  const GdkWindowState state = gdk_window_get_state(gdkWindow);
  if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED))
    return;
  Frame f{};
  gtk_window_get_position(window, &f.x, &f.y);
  gtk_window_get_size(window, &f.width, &f.height);
  updateState([&](GKeyFile* kf) {
    g_key_file_set_integer(kf, kFrameName, "x", f.x);
    g_key_file_set_integer(kf, kFrameName, "y", f.y);
    g_key_file_set_integer(kf, kFrameName, "width", f.width);
    g_key_file_set_integer(kf, kFrameName, "height", f.height);
  });
}

// ---- the status item -----------------------------------------------------

constexpr const char* kTrayGroup = "Tray";
constexpr const char* kKeepRunningKey = "keep-running";

bool loadKeepRunning() {
  GKeyFile* kf = loadState();
  const bool on = g_key_file_get_boolean(kf, kTrayGroup, kKeepRunningKey, nullptr);
  g_key_file_free(kf);
  return on;
}

void saveKeepRunning(bool on) {
  updateState([on](GKeyFile* kf) { g_key_file_set_boolean(kf, kTrayGroup, kKeepRunningKey, on); });
}

void showWindow(Shell& s) { gtk_window_present(s.window); }

// The page's own hook does what a tap on the idle ring does. A finished
// load does not mean the page's modules have run (they are fetched and run
// deferred): until the hook is there, the request is left on the page,
// which takes it up as soon as its entry module has set the hook.
void runCodeRequest(Shell& s) {
  webkit_web_view_evaluate_javascript(
      s.web, "if (window.veskRequestCode) window.veskRequestCode(); else window.veskCodeWanted = true;", -1,
      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void requestCode(Shell& s) {
  showWindow(s);
  if (s.pageLoaded)
    runCodeRequest(s);
  else
    s.codeWanted = true;
}

void onPageLoad(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  s.pageLoaded = event == WEBKIT_LOAD_FINISHED;
  if (s.pageLoaded && s.codeWanted) {
    s.codeWanted = false;
    runCodeRequest(s);
  }
}

// The close button and Close: while the item stays in the panel, by the
// user's choice, the window only hides and the session goes on.
void closeWindow(Shell& s) {
  if (!s.tray || !vesk::app::trayKeepsRunning(*s.tray)) {
    quitApp(s);
    return;
  }
  saveFrame(s.window);
  gtk_widget_hide(GTK_WIDGET(s.window));
}

// A snapshot run shows nothing in the panel.
void startTray(Shell& s) {
  const auto& session = pendingSession();
  if (!session || s.snapshotPath) return;
  vesk::app::TrayWindow w;
  w.show = [&s] { showWindow(s); };
  w.requestCode = [&s] { requestCode(s); };
  w.unhide = [&s] {
    if (!gtk_widget_get_visible(GTK_WIDGET(s.window))) showWindow(s);
  };
  w.quit = [&s] { quitApp(s); };
  w.keepRunningChanged = saveKeepRunning;
  g_signal_connect(s.web, "load-changed", G_CALLBACK(onPageLoad), &s);
  // The item speaks the page's language: the one kept from the last run,
  // then every choice the page reports.
  if (!vesk::app::uiLanguage().empty()) vesk::app::traySetLanguage(vesk::app::uiLanguage());
  vesk::app::onUiLanguageChanged(vesk::app::traySetLanguage);
  s.tray = vesk::app::trayStart(*session, std::move(w), loadKeepRunning());
}

// ---- navigation policy -------------------------------------------------

void openInBrowser(Shell& s, const char* uri) {
  GdkAppLaunchContext* ctx = gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(s.window)));
  if (gSetNoDmabuf) g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(ctx), kNoDmabuf);
  // Nothing to tell the user when no browser is there: the window stays
  // on the page either way.
  g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(ctx), nullptr);
  g_object_unref(ctx);
}

const char* actionUri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = actionUri(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (uri && vesk::app::newWindowOpensBrowser(uri)) openInBrowser(s, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const auto url = uri ? std::optional<std::string_view>(uri) : std::nullopt;
  switch (vesk::app::decideNavigation(s.origin, url)) {
    case vesk::app::Navigation::allow:
      webkit_policy_decision_use(decision);
      break;
    case vesk::app::Navigation::openInBrowser:
      openInBrowser(s, uri);
      webkit_policy_decision_ignore(decision);
      break;
    case vesk::app::Navigation::cancel:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// Scripted window.open arrives here rather than as a policy decision.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  const char* uri = actionUri(action);
  if (uri && vesk::app::newWindowOpensBrowser(uri)) openInBrowser(s, uri);
  return nullptr;
}

// ---- snapshot ------------------------------------------------------------

struct SnapshotJob {
  ShellRef shell;
  std::string path;
};

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::vector<unsigned char>*>(closure)->insert(
      static_cast<std::vector<unsigned char>*>(closure)->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

void onSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(err);  // the run ended first
    return;
  }
  if (surface) {
    std::vector<unsigned char> png;
    // The temporary file and rename of g_file_set_contents keep a reader
    // from ever seeing half a picture; a missing folder just fails.
    if (cairo_surface_write_to_png_stream(surface, appendPng, &png) == CAIRO_STATUS_SUCCESS)
      g_file_set_contents(job->path.c_str(), reinterpret_cast<const gchar*>(png.data()),
                          static_cast<gssize>(png.size()), nullptr);
    cairo_surface_destroy(surface);
  } else {
    std::fprintf(stderr, "snapshot failed: %s\n", err ? err->message : "no image");
  }
  if (err) g_error_free(err);
  quitApp(*job->shell);
}

gboolean onSnapshotDue(gpointer data) {
  const auto& job = *static_cast<SnapshotJob*>(data);
  Shell& s = *job.shell;
  s.snapshotTimer = 0;
  webkit_web_view_get_snapshot(s.web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, s.cancel,
                               onSnapshot, new SnapshotJob(job));
  return G_SOURCE_REMOVE;
}

void dropSnapshotJob(gpointer data) { delete static_cast<SnapshotJob*>(data); }

guint delayMillis(double seconds) {
  if (!(seconds > 0)) return 0;  // negative or NaN: at once
  const double ms = std::floor(seconds * 1000.0);
  return ms >= static_cast<double>(G_MAXUINT) ? G_MAXUINT : static_cast<guint>(ms);
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  static_cast<ShellRef*>(data)->get()->loadFailed = true;
  // No engine error page: a page that cannot load leaves the dark window.
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  const ShellRef& ref = *static_cast<ShellRef*>(data);
  Shell& s = *ref;
  if (event == WEBKIT_LOAD_STARTED) s.loadFailed = false;
  if (event != WEBKIT_LOAD_FINISHED || s.loadFailed || !s.snapshotPath || s.stopped) return;
  // Only the first finished load of the run leads to a picture.
  auto* job = new SnapshotJob{ref, std::move(*s.snapshotPath)};
  s.snapshotPath.reset();
  s.snapshotTimer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, delayMillis(s.snapshotDelay), onSnapshotDue, job, dropSnapshotJob);
}

// ---- zoom ------------------------------------------------------------------
// Ctrl+Plus, Ctrl+Minus and Ctrl+0 zoom the page as a browser does; the
// level is kept with the frame.

constexpr const char* kZoomKey = "zoom";
constexpr std::array kZoomSteps = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

double keptZoom() {
  GKeyFile* kf = loadState();
  GError* err = nullptr;
  double zoom = g_key_file_get_double(kf, kFrameName, kZoomKey, &err);
  if (err || !(zoom >= kZoomSteps.front() && zoom <= kZoomSteps.back())) zoom = 1.0;
  g_clear_error(&err);
  g_key_file_free(kf);
  return zoom;
}

// direction > 0: the next step up, < 0: the next step down, 0: 100 %.
void zoom(Shell& s, int direction) {
  const double now = webkit_web_view_get_zoom_level(s.web);
  double next = 1.0;
  if (direction > 0) {
    next = kZoomSteps.back();
    for (double step : kZoomSteps)
      if (step > now + 0.001) {
        next = step;
        break;
      }
  } else if (direction < 0) {
    next = kZoomSteps.front();
    for (double step : kZoomSteps)
      if (step < now - 0.001) next = step;
  }
  if (std::abs(next - now) < 0.001) return;
  webkit_web_view_set_zoom_level(s.web, next);
  gchar text[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(text, sizeof text, "%.2f", next);
  updateState([&](GKeyFile* kf) { g_key_file_set_string(kf, kFrameName, kZoomKey, text); });
}

// ---- the page's language ---------------------------------------------------
// The page's own storage does not outlive a run (see buildWebView), so the
// window keeps the page's language in its state file, hands it to the page
// before the page's script runs, and hears every change on a message
// handler; its menus, and anything else of the module, follow it.

constexpr const char* kLanguageKey = "language";
constexpr const char* kLanguageHandler = "veskLang";

bool knownLanguage(std::string_view lang) { return lang == "en" || lang == "it"; }

// What the page would choose by itself in this locale.
std::string systemLanguage() {
  const gchar* const* names = g_get_language_names();
  return names && names[0] && g_str_has_prefix(names[0], "it") ? "it" : "en";
}

struct Language {
  std::string current;
  std::vector<std::function<void(const std::string&)>> listeners;
};

Language& language() {
  static Language l = [] {
    GKeyFile* kf = loadState();
    gchar* kept = g_key_file_get_string(kf, kFrameName, kLanguageKey, nullptr);
    Language init{kept && knownLanguage(kept) ? kept : systemLanguage(), {}};
    g_free(kept);
    g_key_file_free(kf);
    return init;
  }();
  return l;
}

void setLanguage(const std::string& lang) {
  Language& l = language();
  if (!knownLanguage(lang) || lang == l.current) return;
  l.current = lang;
  updateState([&](GKeyFile* kf) { g_key_file_set_string(kf, kFrameName, kLanguageKey, lang.c_str()); });
  // A copy: a listener may add another.
  const auto listeners = l.listeners;
  for (const auto& listener : listeners) listener(lang);
}

// The page, at the start of every load, finds the window's language here.
void handLanguageToPage(WebKitUserContentManager* content) {
  webkit_user_content_manager_remove_all_scripts(content);
  const std::string source = "window.veskWindow = Object.freeze({ lang: '" + language().current + "' });";
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void onLanguageMessage(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* lang = jsc_value_to_string(value);
  const bool changed = knownLanguage(lang) && language().current != lang;
  setLanguage(lang);
  g_free(lang);
  if (changed) handLanguageToPage(content);  // a reload keeps the choice
}

// ---- menus -----------------------------------------------------------------

struct ActionSpec {
  const char* name;
  std::array<const char*, 4> accels;  // ends at the first nullptr
  void (*run)(Shell&);
};

void editCommand(Shell& s, const char* command) { webkit_web_view_execute_editing_command(s.web, command); }

const ActionSpec kActions[] = {
    {"quit", {"<Primary>q"}, [](Shell& s) { quitApp(s); }},
    {"undo", {"<Primary>z"}, [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_UNDO); }},
    {"redo", {"<Primary><Shift>z"}, [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_REDO); }},
    {"cut", {"<Primary>x"}, [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_CUT); }},
    {"copy", {"<Primary>c"}, [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_COPY); }},
    {"paste", {"<Primary>v"}, [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_PASTE); }},
    {"select-all", {"<Primary>a"}, [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
    {"zoom-in", {"<Primary>plus", "<Primary>equal", "<Primary>KP_Add"}, [](Shell& s) { zoom(s, 1); }},
    {"zoom-out", {"<Primary>minus", "<Primary>KP_Subtract"}, [](Shell& s) { zoom(s, -1); }},
    {"zoom-reset", {"<Primary>0", "<Primary>KP_0"}, [](Shell& s) { zoom(s, 0); }},
    {"minimize", {"<Primary>m"}, [](Shell& s) { gtk_window_iconify(s.window); }},
    {"close", {"<Primary>w"}, [](Shell& s) { closeWindow(s); }},
};

// The menus' texts per language of the page.
struct MenuTexts {
  const char* quit;  // followed by the title
  const char *edit, *undo, *redo, *cut, *copy, *paste, *selectAll;
  const char *view, *zoomIn, *zoomOut, *actualSize;
  const char *window, *minimize, *close, *menu;
};

// From the page's catalogue (static/js/catalogue.js, WINDOW_TEXTS).
template <class L>
constexpr MenuTexts menuTextsIn = {L::menuQuit, L::menuEdit, L::menuUndo, L::menuRedo, L::menuCut, L::menuCopy,
                                   L::menuPaste, L::menuSelectAll, L::menuView, L::menuZoomIn, L::menuZoomOut,
                                   L::menuActualSize, L::menuWindow, L::menuMinimize, L::menuClose, L::menuMenu};

constexpr MenuTexts kEnglishMenus = menuTextsIn<vesk::app::catalogue::En>;
constexpr MenuTexts kItalianMenus = menuTextsIn<vesk::app::catalogue::It>;

void onAction(GSimpleAction* action, GVariant*, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  const char* name = g_action_get_name(G_ACTION(action));
  for (const auto& launch : kActions)
    if (g_strcmp0(launch.name, name) == 0) launch.run(s);
}

void registerActions(Shell& s) {
  for (const auto& launch : kActions) {
    GSimpleAction* action = g_simple_action_new(launch.name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(onAction), &s);
    g_action_map_add_action(G_ACTION_MAP(s.app), G_ACTION(action));
    g_object_unref(action);
    std::array<const char*, 5> accels{};
    std::copy(launch.accels.begin(), launch.accels.end(), accels.begin());
    gtk_application_set_accels_for_action(s.app, (std::string("app.") + launch.name).c_str(), accels.data());
  }
}

void appendItem(GMenu* menu, const char* label, const char* action) {
  g_menu_append(menu, label, (std::string("app.") + action).c_str());
}

// The application menu, Edit, View and Window, as one menu behind the
// header bar's button. Linux desktops have no application hiding, so the
// Hide items are left out; minimising is in the Window menu.
GMenuModel* buildMenus(const Shell& s, const MenuTexts& t) {
  GMenu* root = g_menu_new();

  GMenu* appMenu = g_menu_new();
  appendItem(appMenu, (t.quit + s.title).c_str(), "quit");
  g_menu_append_submenu(root, s.title.c_str(), G_MENU_MODEL(appMenu));

  GMenu* edit = g_menu_new();
  GMenu* history = g_menu_new();
  appendItem(history, t.undo, "undo");
  appendItem(history, t.redo, "redo");
  GMenu* clipboard = g_menu_new();
  appendItem(clipboard, t.cut, "cut");
  appendItem(clipboard, t.copy, "copy");
  appendItem(clipboard, t.paste, "paste");
  appendItem(clipboard, t.selectAll, "select-all");
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(history));
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(clipboard));
  g_menu_append_submenu(root, t.edit, G_MENU_MODEL(edit));

  GMenu* view = g_menu_new();
  appendItem(view, t.zoomIn, "zoom-in");
  appendItem(view, t.zoomOut, "zoom-out");
  appendItem(view, t.actualSize, "zoom-reset");
  g_menu_append_submenu(root, t.view, G_MENU_MODEL(view));

  GMenu* window = g_menu_new();
  appendItem(window, t.minimize, "minimize");
  appendItem(window, t.close, "close");
  g_menu_append_submenu(root, t.window, G_MENU_MODEL(window));

  for (GMenu* m : {appMenu, edit, history, clipboard, view, window}) g_object_unref(m);
  return G_MENU_MODEL(root);
}

// Gives the header bar's button the menus in the page's language.
void applyMenus(Shell& s, const std::string& lang) {
  const MenuTexts& t = lang == "it" ? kItalianMenus : kEnglishMenus;
  GMenuModel* menu = buildMenus(s, t);
  gtk_menu_button_set_menu_model(s.menuButton, menu);
  g_object_unref(menu);
  gtk_widget_set_tooltip_text(GTK_WIDGET(s.menuButton), t.menu);
}

// ---- window --------------------------------------------------------------

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  closeWindow(*static_cast<Shell*>(data));
  return TRUE;  // the window stays until the loop has returned
}

// The page and the window's language: the page finds it at every load and
// reports each choice.
WebKitUserContentManager* pageContent() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kLanguageHandler).c_str(),
                   G_CALLBACK(onLanguageMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kLanguageHandler);
  handLanguageToPage(content);
  return content;
}

WebKitWebView* buildWebView() {
  // Memory: one page that we write ourselves needs no GPU path (under X
  // without GL it would pull in a software GL stack), no media stack, no
  // WebGL/WebAudio and no back/forward cache; the document-viewer cache
  // model keeps the engine's caches at their smallest.
  // Ephemeral: the page's origin changes with the port at every run, so
  // anything the engine stored for it (local storage, caches) would only
  // pile up, a folder per run; the window's state file keeps what lasts.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const gboolean devtools = std::getenv("VESK_DEVTOOLS") != nullptr;
  WebKitSettings* settings = WEBKIT_SETTINGS(g_object_new(
      WEBKIT_TYPE_SETTINGS, "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      "enable-webgl", FALSE, "enable-webaudio", FALSE, "enable-media", FALSE, "enable-mediasource", FALSE,
      "enable-encrypted-media", FALSE, "enable-page-cache", FALSE, "enable-back-forward-navigation-gestures",
      FALSE, "enable-developer-extras", devtools, nullptr));
  WebKitUserContentManager* content = pageContent();
  auto* web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                           "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_object_unref(context);
  webkit_web_view_set_background_color(web, &kBackground);
  return web;
}

void applyBackground(GtkWidget* widget) {
  GtkCssProvider* css = gtk_css_provider_new();
  gchar* color = gdk_rgba_to_string(&kBackground);
  const std::string rule = std::string("window { background-color: ") + color + "; }";
  g_free(color);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The header bar and GTK's own widgets in their dark variant, as the page.
void followDarkLook() {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

// The menus follow the page's language for the rest of the run.
void followLanguage(const ShellRef& shell) {
  applyMenus(*shell, vesk::app::uiLanguage());
  vesk::app::onUiLanguageChanged([weak = std::weak_ptr<Shell>(shell)](const std::string& lang) {
    if (auto s = weak.lock(); s && s->menuButton && !s->stopped) applyMenus(*s, lang);
  });
}

struct RunArgs {
  ShellRef shell;
  int width;
  int height;
};

void onActivate(GApplication*, gpointer data) {
  auto& args = *static_cast<RunArgs*>(data);
  Shell& s = *args.shell;
  // A later launch of the client (or the desktop's launcher) asks for the
  // window again: the one there is comes to the front.
  if (s.window) {
    gtk_window_present(s.window);
    return;
  }

  registerActions(s);
  followDarkLook();
  s.web = buildWebView();
  webkit_web_view_set_zoom_level(s.web, keptZoom());
  g_signal_connect(s.web, "decide-policy", G_CALLBACK(onDecidePolicy), &s);
  g_signal_connect(s.web, "create", G_CALLBACK(onCreate), &s);
  g_signal_connect(s.web, "load-changed", G_CALLBACK(onLoadChanged), &args.shell);
  g_signal_connect(s.web, "load-failed", G_CALLBACK(onLoadFailed), &args.shell);

  GtkWidget* window = gtk_application_window_new(s.app);
  s.window = GTK_WINDOW(window);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  gtk_window_set_title(s.window, s.title.c_str());
  applyBackground(window);

  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), s.title.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  GtkWidget* menuButton = gtk_menu_button_new();
  s.menuButton = GTK_MENU_BUTTON(menuButton);
  followLanguage(args.shell);
  gtk_button_set_image(GTK_BUTTON(menuButton), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), menuButton);
  gtk_window_set_titlebar(s.window, header);

  // The minimum belongs to the web view so that it bounds the content,
  // whatever the header bar and decorations add around it.
  gtk_widget_set_size_request(GTK_WIDGET(s.web), kMinWidth, kMinHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(s.web));

  const auto frame = loadFrame();
  gtk_window_set_default_size(s.window, frame ? frame->width : args.width, frame ? frame->height : args.height);
  if (frame && onSomeMonitor(*frame))
    gtk_window_move(s.window, frame->x, frame->y);
  else
    gtk_window_set_position(s.window, GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), &s);
  startTray(s);

  webkit_web_view_load_uri(s.web, s.url.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(s.window);
  gtk_widget_grab_focus(GTK_WIDGET(s.web));
}

// ---- one client per user -------------------------------------------------

constexpr const char* kAppId = "org.vesk.Stormglider";
constexpr const char* kAppPath = "/org/vesk/Stormglider";
constexpr const char* kStartupId = "DESKTOP_STARTUP_ID";
constexpr int kRaiseTimeoutMs = 5000;
constexpr int kClaimAttempts = 25;
constexpr gulong kClaimRetryUs = 200 * 1000;

// The application that claimed the id before the server started; vesk_run
// takes it over.
GtkApplication* gClaimed = nullptr;

GtkApplication* newApplication(GApplicationFlags flags) {
  // Registering with the session manager turns a log-out into an ordinary
  // quit.
  return GTK_APPLICATION(g_object_new(GTK_TYPE_APPLICATION, "application-id", kAppId, "flags", flags,
                                      "register-session", TRUE, nullptr));
}

bool openDisplay() {
  if (!g_get_prgname()) g_set_prgname("vesk-vpn-gui");
  // The page is drawn in software (see buildWebView); the DMA-BUF path
  // would still load a GL stack into the window's process for nothing:
  // about 5 MiB of the tree's memory.
  if (!std::getenv(kNoDmabuf)) gSetNoDmabuf = setenv(kNoDmabuf, "1", 0) == 0;
  return gtk_init_check(nullptr, nullptr);
}

// Asks the client that holds the id to bring its window to the front, and
// waits for its answer. False when no client answered because none is
// there any more: one that has just ended may hold the id a moment longer.
bool askToRaise(GApplication* app) {
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (!bus) return false;
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
  if (const char* id = std::getenv(kStartupId); id && g_utf8_validate(id, -1, nullptr))
    g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(id));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kAppId, kAppPath, "org.freedesktop.Application", "Activate",
                                                g_variant_new("(a{sv})", &data), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kRaiseTimeoutMs, nullptr, &err);
  if (reply) g_variant_unref(reply);
  // A client that is there but busy past the wait still owns the window.
  const bool raised = !err || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  if (err) g_error_free(err);
  return raised;
}

// The application id on the session bus is the claim: the bus hands the
// name to one process only, so two launches at once cannot both win.
int claimApplication() {
  for (int attempt = 0;; attempt++) {
    GtkApplication* app = newApplication(G_APPLICATION_DEFAULT_FLAGS);
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &err)) {
      // The id could not be claimed on the bus: rather than no window at
      // all, this one opens its own.
      g_error_free(err);
      g_object_unref(app);
      app = newApplication(G_APPLICATION_NON_UNIQUE);
    } else if (g_application_get_is_remote(G_APPLICATION(app))) {
      const bool raised = askToRaise(G_APPLICATION(app)) || attempt == kClaimAttempts - 1;
      // Run, a remote instance repeats the request without waiting and
      // lets go of the bus cleanly before it is dropped.
      g_application_run(G_APPLICATION(app), 0, nullptr);
      g_object_unref(app);
      if (raised) return VESK_CLAIM_RAISED;
      g_usleep(kClaimRetryUs);
      continue;
    }
    // The display keeps the startup id for our first window; the programs
    // we start must not inherit it.
    g_unsetenv(kStartupId);
    gClaimed = app;
    return VESK_CLAIM_OWN;
  }
}

}  // namespace

extern "C" int vesk_claim_window(int unique) {
  const char* id = std::getenv(kStartupId);
  const std::string startupId = id ? id : "";
  if (!openDisplay()) return VESK_CLAIM_NO_DISPLAY;
  if (!unique) return VESK_CLAIM_OWN;
  // Opening the display took the launcher's startup id out of the
  // environment; a second launch hands it on with its request, so that the
  // desktop lets the running window come to the front.
  if (!startupId.empty()) g_setenv(kStartupId, startupId.c_str(), TRUE);
  return claimApplication();
}

extern "C" void vesk_set_snapshot(const char* path, double delay) {
  PendingSnapshot& p = pendingSnapshot();
  p.path = path ? std::optional<std::string>(path) : std::nullopt;
  p.delay = delay;
}

extern "C" void vesk_set_session(const vesk_session* session) {
  pendingSession() = session ? std::optional<vesk_session>(*session) : std::nullopt;
}

extern "C" void vesk_run(const char* title, const char* url, const char* origin, int width, int height) {
  if (!openDisplay()) {
    std::fprintf(stderr, "error: cannot open display — run with -serve to use the client in a browser\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  auto shell = std::make_shared<Shell>();
  shell->title = title ? title : "";
  shell->url = url ? url : "";
  shell->origin = origin ? origin : "";
  g_set_application_name(shell->title.c_str());
  if (PendingSnapshot& p = pendingSnapshot(); p.path) {
    shell->snapshotPath = p.path;
    shell->snapshotDelay = p.delay;
  }
  shell->cancel = g_cancellable_new();
  // Without a claim (a snapshot, a bare shell) the window is one of its own.
  shell->app = gClaimed ? std::exchange(gClaimed, nullptr) : newApplication(G_APPLICATION_NON_UNIQUE);
  RunArgs args{shell, width, height};
  g_signal_connect(shell->app, "activate", G_CALLBACK(onActivate), &args);
  // Returning, the run has also given the id up: the next start claims it
  // while this process still disconnects the session.
  // SIGTERM and SIGINT quit as the menu does, so the session (a password
  // dialog still open among it) goes before the process ends; their
  // default action would end the client and leave the session behind.
  auto onStop = +[](gpointer data) -> gboolean {
    quitApp(*static_cast<Shell*>(data));
    return G_SOURCE_CONTINUE;
  };
  const guint termSource = g_unix_signal_add(SIGTERM, onStop, shell.get());
  const guint intSource = g_unix_signal_add(SIGINT, onStop, shell.get());
  g_application_run(G_APPLICATION(shell->app), 0, nullptr);
  g_source_remove(termSource);
  g_source_remove(intSource);

  // Taking down: no delayed work may run on a shell that is gone.
  if (shell->snapshotTimer) g_source_remove(shell->snapshotTimer);  // frees its job
  shell->snapshotTimer = 0;
  g_cancellable_cancel(shell->cancel);
  if (shell->tray) vesk::app::trayStop(*shell->tray);
  if (shell->window) {
    // A hidden window's frame was kept when it was hidden.
    if (gtk_widget_get_visible(GTK_WIDGET(shell->window))) saveFrame(shell->window);
    gtk_widget_destroy(GTK_WIDGET(shell->window));
  }
  g_object_unref(shell->app);
  g_object_unref(shell->cancel);
}

namespace vesk::app {

const std::string& uiLanguage() { return language().current; }

void onUiLanguageChanged(std::function<void(const std::string&)> listener) {
  language().listeners.push_back(std::move(listener));
}

}  // namespace vesk::app
