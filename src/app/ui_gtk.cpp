// The window shell on Linux: GTK 3 and WebKitGTK. One application object,
// one window whose content is the web view, the three menus behind a
// header-bar button with their accelerators, the navigation policy and the
// -snapshot mode.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/navigation.h"
#include "app/tray_gtk.h"
#include "app/ui.h"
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

// ---- the frame memory ------------------------------------------------

std::optional<std::string> stateFilePath() {
  auto dir = vesk::paths::configDir();
  if (!dir) return std::nullopt;
  return vesk::paths::join({*dir, "vesk", kStateFile});
}

struct Frame {
  int x, y, width, height;
};

// The state file as it is, or nullptr when there is none to read.
GKeyFile* readStateFile() {
  const auto path = stateFilePath();
  GKeyFile* kf = g_key_file_new();
  if (path && g_key_file_load_from_file(kf, path->c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) return kf;
  g_key_file_free(kf);
  return nullptr;
}

// Load, change, save: each writer keeps the keys it does not own.
void updateStateFile(const std::function<void(GKeyFile*)>& change) {
  const auto path = stateFilePath();
  if (!path) return;
  GKeyFile* kf = readStateFile();
  if (!kf) kf = g_key_file_new();
  change(kf);
  gsize length = 0;
  gchar* text = g_key_file_to_data(kf, &length, nullptr);
  const std::string dir = vesk::paths::dir(*path);
  // The settings folder is private to the user; the file is replaced by a
  // rename so that a crash never leaves half a file behind.
  if (g_mkdir_with_parents(dir.c_str(), 0700) == 0)
    g_file_set_contents_full(path->c_str(), text, static_cast<gssize>(length),
                             G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
  g_free(text);
  g_key_file_free(kf);
}

std::optional<Frame> loadFrame() {
  GKeyFile* kf = readStateFile();
  std::optional<Frame> frame;
  if (kf) {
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
    if (ok && f.width >= kMinWidth && f.height >= kMinHeight && f.width <= kMaxSide &&
        f.height <= kMaxSide && std::abs(f.x) <= kMaxSide && std::abs(f.y) <= kMaxSide)
      frame = f;
    g_key_file_free(kf);
  }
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
  updateStateFile([&f](GKeyFile* kf) {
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
  GKeyFile* kf = readStateFile();
  if (!kf) return false;
  const bool on = g_key_file_get_boolean(kf, kTrayGroup, kKeepRunningKey, nullptr);
  g_key_file_free(kf);
  return on;
}

void saveKeepRunning(bool on) {
  updateStateFile([on](GKeyFile* kf) { g_key_file_set_boolean(kf, kTrayGroup, kKeepRunningKey, on); });
}

void showWindow(Shell& s) { gtk_window_present(s.window); }

// The page's own hook does what a tap on the idle ring does.
void runCodeRequest(Shell& s) {
  webkit_web_view_evaluate_javascript(s.web, "window.veskRequestCode && window.veskRequestCode()", -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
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

// ---- menus -----------------------------------------------------------------

struct ActionSpec {
  const char* name;
  const char* accel;  // nullptr: none
  void (*run)(Shell&);
};

void editCommand(Shell& s, const char* command) { webkit_web_view_execute_editing_command(s.web, command); }

const ActionSpec kActions[] = {
    {"quit", "<Primary>q", [](Shell& s) { quitApp(s); }},
    {"undo", "<Primary>z", [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_UNDO); }},
    {"redo", "<Primary><Shift>z", [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_REDO); }},
    {"cut", "<Primary>x", [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_CUT); }},
    {"copy", "<Primary>c", [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_COPY); }},
    {"paste", "<Primary>v", [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_PASTE); }},
    {"select-all", "<Primary>a", [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
    {"minimize", "<Primary>m", [](Shell& s) { gtk_window_iconify(s.window); }},
    {"close", "<Primary>w", [](Shell& s) { closeWindow(s); }},
};

void onAction(GSimpleAction* action, GVariant*, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  const char* name = g_action_get_name(G_ACTION(action));
  for (const auto& launch : kActions)
    if (g_strcmp0(launch.name, name) == 0) launch.run(s);
}

void appendItem(GMenu* menu, const char* label, const char* action) {
  g_menu_append(menu, label, (std::string("app.") + action).c_str());
}

// The application menu, Edit and Window, as one menu behind the header
// bar's button. Linux desktops have no application hiding, so the Hide
// items are left out; minimising is in the Window menu.
GMenuModel* buildMenus(Shell& s) {
  for (const auto& launch : kActions) {
    GSimpleAction* action = g_simple_action_new(launch.name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(onAction), &s);
    g_action_map_add_action(G_ACTION_MAP(s.app), G_ACTION(action));
    g_object_unref(action);
    if (launch.accel) {
      const char* accels[] = {launch.accel, nullptr};
      gtk_application_set_accels_for_action(s.app, (std::string("app.") + launch.name).c_str(), accels);
    }
  }
  GMenu* root = g_menu_new();

  GMenu* appMenu = g_menu_new();
  appendItem(appMenu, ("Quit " + s.title).c_str(), "quit");
  g_menu_append_submenu(root, s.title.c_str(), G_MENU_MODEL(appMenu));

  GMenu* edit = g_menu_new();
  GMenu* history = g_menu_new();
  appendItem(history, "Undo", "undo");
  appendItem(history, "Redo", "redo");
  GMenu* clipboard = g_menu_new();
  appendItem(clipboard, "Cut", "cut");
  appendItem(clipboard, "Copy", "copy");
  appendItem(clipboard, "Paste", "paste");
  appendItem(clipboard, "Select All", "select-all");
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(history));
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(clipboard));
  g_menu_append_submenu(root, "Edit", G_MENU_MODEL(edit));

  GMenu* window = g_menu_new();
  appendItem(window, "Minimize", "minimize");
  appendItem(window, "Close", "close");
  g_menu_append_submenu(root, "Window", G_MENU_MODEL(window));

  for (GMenu* m : {appMenu, edit, history, clipboard, window}) g_object_unref(m);
  return G_MENU_MODEL(root);
}

// ---- window --------------------------------------------------------------

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  closeWindow(*static_cast<Shell*>(data));
  return TRUE;  // the window stays until the loop has returned
}

WebKitWebView* buildWebView() {
  // Memory: one page that we write ourselves needs no GPU path (under X
  // without GL it would pull in a software GL stack), no media stack, no
  // WebGL/WebAudio and no back/forward cache; the document-viewer cache
  // model keeps the engine's caches at their smallest.
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const gboolean devtools = std::getenv("VESK_DEVTOOLS") != nullptr;
  WebKitSettings* settings = WEBKIT_SETTINGS(g_object_new(
      WEBKIT_TYPE_SETTINGS, "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      "enable-webgl", FALSE, "enable-webaudio", FALSE, "enable-media", FALSE, "enable-mediasource", FALSE,
      "enable-encrypted-media", FALSE, "enable-page-cache", FALSE, "enable-back-forward-navigation-gestures",
      FALSE, "enable-developer-extras", devtools, nullptr));
  auto* web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                           nullptr));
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

struct RunArgs {
  ShellRef shell;
  int width;
  int height;
};

void onActivate(GApplication*, gpointer data) {
  auto& args = *static_cast<RunArgs*>(data);
  Shell& s = *args.shell;
  if (s.window) return;

  GMenuModel* menu = buildMenus(s);
  s.web = buildWebView();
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
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menuButton), menu);
  gtk_button_set_image(GTK_BUTTON(menuButton), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_tooltip_text(menuButton, "Menu");
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), menuButton);
  gtk_window_set_titlebar(s.window, header);
  g_object_unref(menu);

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

}  // namespace

extern "C" void vesk_set_snapshot(const char* path, double delay) {
  PendingSnapshot& p = pendingSnapshot();
  p.path = path ? std::optional<std::string>(path) : std::nullopt;
  p.delay = delay;
}

extern "C" void vesk_set_session(const vesk_session* session) {
  pendingSession() = session ? std::optional<vesk_session>(*session) : std::nullopt;
}

extern "C" void vesk_run(const char* title, const char* url, const char* origin, int width, int height) {
  if (!g_get_prgname()) g_set_prgname("vesk-vpn-gui");
  // The page is drawn in software (see buildWebView); the DMA-BUF path
  // would still load a GL stack into the window's process for nothing:
  // about 5 MiB of the tree's memory.
  if (!std::getenv(kNoDmabuf)) gSetNoDmabuf = setenv(kNoDmabuf, "1", 0) == 0;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error: cannot open display\n");
    return;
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
  // Non-unique: two clients may run side by side, each with its own
  // server. Registering with the session manager turns a log-out into an
  // ordinary quit.
  shell->app = GTK_APPLICATION(g_object_new(GTK_TYPE_APPLICATION, "application-id", "org.vesk.Stormglider",
                                            "flags", G_APPLICATION_NON_UNIQUE, "register-session", TRUE,
                                            nullptr));
  RunArgs args{shell, width, height};
  g_signal_connect(shell->app, "activate", G_CALLBACK(onActivate), &args);
  g_application_run(G_APPLICATION(shell->app), 0, nullptr);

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
