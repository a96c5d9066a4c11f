// The bridge between the entry point and the native window shell. The
// platform files (ui_*_gtk.cpp and tray_gtk.cpp on Linux, ui_cocoa.mm on
// macOS) are the only places that include a toolkit header.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vesk::vpn {
class Manager;
}

namespace vesk::app {

// The value of -snapshot: the PNG file the window renders to before it
// quits, or empty.
extern std::string snapshotFlag;

// Shows the page: with serve on, prints the URL and waits for SIGINT or
// SIGTERM; otherwise opens the window, which also shows the session in the
// panel, and returns when its loop has ended.
void Run(const std::string& url, bool serve, std::shared_ptr<vpn::Manager> session);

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
// The session's state as the window shell sees it: the session's four, and
// a connected session whose connection to the server is being made again
// as a state of its own. The values cross from the executable to the
// module, so they are fixed.
enum class vesk_state : int {
  kDisconnected = 0,
  kConnecting = 1,
  kConnected = 2,
  kError = 3,
  kReconnecting = 4,
};
// The session as the window shell sees it, beside the page: the status
// item in the panel shows it and can end it. The texts passed to a
// vesk_status_fn are valid only during the call.
typedef void (*vesk_status_fn)(void* data, vesk_state state, const char* ip, const char* error);
struct vesk_session {
  void* ctx;
  // Calls fn with the current status, at once, on the calling thread.
  void (*status)(void* ctx, vesk_status_fn fn, void* data);
  // Ends the session as the page's disconnect does; nothing when none runs.
  void (*disconnect)(void* ctx);
  // From now on calls fn after each change of the state, the address or
  // the failure reason, on whatever thread made it, one call at a time; a
  // null fn ends the calls, and once it returns none is still running.
  void (*watch)(void* ctx, vesk_status_fn fn, void* data);
};
// Hands the shell the session it shows (copied); only effective before
// vesk_run. Without it the shell shows the page alone.
void vesk_set_session(const struct vesk_session* session);
// Replaces the pending snapshot request; only effective before vesk_run.
void vesk_set_snapshot(const char* path, double delay);
// Builds the application, its menus and the one window showing url, and
// runs the event loop on the calling (first) thread until the user quits.
void vesk_run(const char* title, const char* url, const char* origin, int width, int height);
}
