#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/navigation.h"
#include "app/ui.h"
#include "vpn/manager.h"

namespace vesk::app {

std::string snapshotFlag;

namespace {

vpn::Manager& managerOf(void* ctx) { return *static_cast<vpn::Manager*>(ctx); }

// The shell sees a connected session that re-makes its connection as a
// state of its own.
vesk_state shellState(const vpn::Snapshot& s) {
  if (s.Reconnecting) return vesk_state::kReconnecting;
  switch (s.State) {
    case vpn::State::kDisconnected: return vesk_state::kDisconnected;
    case vpn::State::kConnecting: return vesk_state::kConnecting;
    case vpn::State::kConnected: return vesk_state::kConnected;
    case vpn::State::kError: return vesk_state::kError;
  }
  return vesk_state::kDisconnected;
}

void statusOf(void* ctx, vesk_status_fn fn, void* data) {
  const vpn::Snapshot s = managerOf(ctx).Snapshot();
  fn(data, shellState(s), s.IP.c_str(), s.Error.c_str());
}

// A refusal ("not connected") needs no answer: the item shows the state.
void disconnectOf(void* ctx) { (void)managerOf(ctx).Disconnect(); }

void watchOf(void* ctx, vesk_status_fn fn, void* data) {
  if (!fn) {
    managerOf(ctx).setObserver(nullptr);
    return;
  }
  managerOf(ctx).setObserver(
      [fn, data](const vpn::Snapshot& s) { fn(data, shellState(s), s.IP.c_str(), s.Error.c_str()); });
}

}  // namespace

std::optional<int> claimWindow(bool serve) {
  if (serve) return std::nullopt;
  // A snapshot is a one-off picture, not the user's client: it neither
  // raises nor blocks a running window.
  switch (vesk_claim_window(snapshotFlag.empty() ? 1 : 0)) {
    case VESK_CLAIM_RAISED:
      return 0;
    case VESK_CLAIM_NO_DISPLAY: {
      std::string tried;
      for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) tried += std::string(tried.empty() ? "" : ", ") + v;
      const std::string why = tried.empty() ? "no display (DISPLAY and WAYLAND_DISPLAY are not set)"
                                            : "cannot open display " + tried;
      std::fprintf(stderr, "error: %s — run with -serve to use the client in a browser\n", why.c_str());
      return 1;
    }
    default:
      return std::nullopt;
  }
}

void Run(const std::string& url, bool serve, std::shared_ptr<vpn::Manager> session) {
  if (serve) {
    serveWait(url);
    return;
  }
  // The std::string copies are the NUL-terminated texts the native layer
  // reads; they outlive vesk_run and are released when Run returns.
  const std::string title = "Stormglider · Vesk Vantu";
  const std::string origin = originOf(url);
  if (!snapshotFlag.empty()) vesk_set_snapshot(snapshotFlag.c_str(), 3.0);
  if (session) {
    const vesk_session bridge{session.get(), statusOf, disconnectOf, watchOf};
    vesk_set_session(&bridge);
  }
  vesk_run(title.c_str(), url.c_str(), origin.c_str(), 480, 860);
  // The shell is gone: nothing may call into it any more.
  if (session) session->setObserver(nullptr);
}

}  // namespace vesk::app
