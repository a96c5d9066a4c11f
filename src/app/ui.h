// The bridge between the entry point and the native window shell. The
// platform file (ui_gtk.cpp on Linux, ui_cocoa.mm on macOS) is the only
// place that includes a toolkit header.
#pragma once

#include <optional>
#include <string>

namespace vesk::app {

// The value of -snapshot: the PNG file the window renders to before it
// quits, or empty.
extern std::string snapshotFlag;

// Shows the page: with serve on, prints the URL and waits for SIGINT or
// SIGTERM; otherwise opens the window and returns when its loop has ended.
void Run(const std::string& url, bool serve);

// Window mode, before the client starts its server: settles whether this
// process is the one to show the window. Returns the exit status when it
// must end instead: 0 once the running client of this user has been asked
// to raise its window, 1 (after a line on standard error) without a display.
std::optional<int> claimWindow(bool serve);

// The serve-mode wait (signal.cpp).
void serveWait(const std::string& url);

}  // namespace vesk::app

extern "C" {
// What vesk_claim_window found.
enum { VESK_CLAIM_OWN = 0, VESK_CLAIM_RAISED = 1, VESK_CLAIM_NO_DISPLAY = 2 };
// Opens the display; with unique set, also claims the application id for
// the user's session, or, when a running client holds it, asks that client
// to bring its window to the front.
int vesk_claim_window(int unique);
// Replaces the pending snapshot request; only effective before vesk_run.
void vesk_set_snapshot(const char* path, double delay);
// Builds the application, its menus and the one window showing url, and
// runs the event loop on the calling (first) thread until the user quits.
void vesk_run(const char* title, const char* url, const char* origin, int width, int height);
}
