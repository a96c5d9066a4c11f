// The session's status item in the panel (StatusNotifierItem) and its
// desktop notifications, inside the window module. Everything here runs on
// the GTK thread; the session's changes are brought there by the item.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/ui.h"

namespace vesk::app {

// What the item's menu asks of the window.
struct TrayWindow {
  std::function<void()> show;         // bring the window up
  std::function<void()> requestCode;  // bring it up with the code dialog open
  std::function<void()> unhide;       // show it again only if it is hidden
  std::function<void()> quit;         // end the run, as the window's Quit does
  std::function<void(bool)> keepRunningChanged;
};

class Tray;

// Puts the item in the panel, showing session from now on. Without a
// panel that hosts items (no StatusNotifierWatcher) nothing shows and
// nothing is reported; the notifications still go out.
std::shared_ptr<Tray> trayStart(const vesk_session& session, TrayWindow window, bool keepRunning);

// Takes the item down: no change of the session reaches it afterwards.
void trayStop(Tray& tray);

// Whether closing the window should only hide it: the user asked for it
// and a panel shows the item, so the window can be brought back.
bool trayKeepsRunning(const Tray& tray);

// The language of the item's texts and notifications, "en" or "it"; the
// page's choice once it is known. Before that, the locale's.
void traySetLanguage(const std::string& lang);

}  // namespace vesk::app
