// The window and its frame on Linux: GTK 3 and WebKitGTK. One application
// object, one window whose content is the web view, its remembered frame,
// the status item's hold on it, the navigation policy and the -snapshot
// mode. Menus, zoom, the page's language, the state file and the claim of
// one client per user live beside it (ui_*_gtk.cpp).
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <signal.h>
#include <webkit2/webkit2.h>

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
#include "app/ui_gtk.h"
#include "app/ui_lang.h"

namespace vesk::app::gtkui {

namespace {

constexpr int kMinWidth = 360;
constexpr int kMinHeight = 560;
constexpr int kMaxSide = 32767;  // X11's own limit on a window side
// The page's own dark tone, so the window is never white before it paints.
constexpr GdkRGBA kBackground = {0.04, 0.09, 0.16, 1.0};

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

}  // namespace

// Stopping the loop is all a quit does: the window stays until vesk_run
// returns, and the entry point disconnects the session before exiting.
void quitApp(Shell& s) {
  s.stopped = true;
  g_application_quit(G_APPLICATION(s.app));
}

namespace {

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

// The page's own hook does what a tap on the idle ring does.
// A finished load does not mean the page's modules have run (they are
// fetched and run deferred): until the hook is there, the request is left
// on the page, which takes it up as soon as its entry module has set the
// hook.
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

}  // namespace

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

namespace {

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
  if (gSetNoGdkGl) g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(ctx), kNoGdkGl);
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

}  // namespace

}  // namespace vesk::app::gtkui

using namespace vesk::app::gtkui;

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
