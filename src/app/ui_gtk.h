// What the window module's files share on Linux: the shell of one run and
// the calls its parts (the window and its frame, menus, the state file, the
// page's language, zoom, one client per user) make on one another. Internal
// to the module; the entry point sees only ui.h.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/tray_gtk.h"

namespace vesk::app::gtkui {

// Stands in for the frame autosave name: the group of the state file.
constexpr const char* kFrameName = "VeskStormgliderMainWindow";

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

// ---- the window (ui_gtk.cpp) ----------------------------------------------

void quitApp(Shell& s);
// The close button and Close.
void closeWindow(Shell& s);

// ---- the state file (ui_state_gtk.cpp) ------------------------------------
// Other parts of the window module keep their own keys in the same file:
// every write loads the file, changes its own keys and saves it whole.

// The state file's keys, or an empty key file when there is none (or no
// place for one). The caller frees it.
GKeyFile* loadState();
void updateState(const std::function<void(GKeyFile*)>& change);

// ---- menus (ui_menus_gtk.cpp) ---------------------------------------------

// The application's actions and their accelerators.
void registerActions(Shell& s);
// The menus follow the page's language for the rest of the run.
void followLanguage(const ShellRef& shell);

// ---- the page's language (ui_lang_gtk.cpp) --------------------------------

// The page and the window's language: the page finds it at every load and
// reports each choice.
WebKitUserContentManager* pageContent();

// ---- zoom (ui_zoom_gtk.cpp) -----------------------------------------------

// The kept level, 100 % when none (or none of the steps') is kept.
double keptZoom();
// direction > 0: the next step up, < 0: the next step down, 0: 100 %.
void zoom(Shell& s, int direction);

// ---- one client per user (ui_instance_gtk.cpp) ----------------------------

// Set by us (not by the user) for the engine's processes only; programs we
// start, such as the browser, get the environment without it.
constexpr const char* kNoDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";
extern bool gSetNoDmabuf;
constexpr const char* kNoGdkGl = "GDK_GL";
extern bool gSetNoGdkGl;

// The application that claimed the id before the server started; vesk_run
// takes it over.
extern GtkApplication* gClaimed;

GtkApplication* newApplication(GApplicationFlags flags);
bool openDisplay();

}  // namespace vesk::app::gtkui
