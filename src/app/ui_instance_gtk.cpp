// One client per user: the application id on the session bus, and the
// display the window opens on.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "app/ui.h"
#include "app/ui_gtk.h"

namespace vesk::app::gtkui {

bool gSetNoDmabuf = false;
bool gSetNoGdkGl = false;
GtkApplication* gClaimed = nullptr;

namespace {

constexpr const char* kAppId = "org.vesk.Stormglider";
constexpr const char* kAppPath = "/org/vesk/Stormglider";
constexpr const char* kStartupId = "DESKTOP_STARTUP_ID";
constexpr int kRaiseTimeoutMs = 5000;
constexpr int kClaimAttempts = 25;
constexpr gulong kClaimRetryUs = 200 * 1000;

}  // namespace

GtkApplication* newApplication(GApplicationFlags flags) {
  // Registering with the session manager turns a log-out into an ordinary
  // quit.
  return GTK_APPLICATION(g_object_new(GTK_TYPE_APPLICATION, "application-id", kAppId, "flags", flags,
                                      "register-session", TRUE, nullptr));
}

namespace {

// This process only shows what the web process has drawn in software, yet
// GTK opens GLX for its visuals and WebKit an EGL display here: on a machine
// without a GPU each maps Mesa's software renderer and LLVM, some 22 MiB of
// the tree. GTK is told to leave GL alone; the EGL loader is made to find no
// driver once, for this process, and the variable is gone again before the
// web process starts, which needs EGL and finds it. A user's own GL settings
// win.
void keepGlOut() {
  if (!std::getenv(kNoGdkGl)) gSetNoGdkGl = setenv(kNoGdkGl, "disable", 0) == 0;
  constexpr const char* kVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
  if (std::getenv(kVendors) || std::getenv("__EGL_VENDOR_LIBRARY_DIRS")) return;
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!egl) return;
  // The client extensions are the loader's first use: it reads its vendor
  // list then, and keeps it for the life of the process.
  using QueryString = const char* (*)(void*, int);
  constexpr int kEglExtensions = 0x3055;
  auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"));
  if (query && setenv(kVendors, "/dev/null", 0) == 0) {
    query(nullptr, kEglExtensions);
    unsetenv(kVendors);
  }
  dlclose(egl);
}

}  // namespace

bool openDisplay() {
  if (!g_get_prgname()) g_set_prgname("vesk-vpn-gui");
  // The page is drawn in software (see buildWebView); the DMA-BUF path
  // would still load a GL stack into the window's process for nothing:
  // about 5 MiB of the tree's memory.
  if (!std::getenv(kNoDmabuf)) gSetNoDmabuf = setenv(kNoDmabuf, "1", 0) == 0;
  keepGlOut();
  return gtk_init_check(nullptr, nullptr);
}

namespace {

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

}  // namespace vesk::app::gtkui

using namespace vesk::app::gtkui;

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
