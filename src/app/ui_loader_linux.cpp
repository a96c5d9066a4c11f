// The window shell lives in vesk-vpn-gui-gtk.so, beside the executable in
// the build tree and in the client's private library folder once installed,
// and is loaded on first use: only a window needs GTK and WebKitGTK.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/ui.h"
#include "base/module.h"

namespace {

using ClaimWindow = int (*)(int);
using SetSnapshot = void (*)(const char*, double);
using RunShell = void (*)(const char*, const char*, const char*, int, int);
using SetSession = void (*)(const vesk_session*);

struct Shell {
  ClaimWindow claim = nullptr;
  SetSnapshot setSnapshot = nullptr;
  RunShell run = nullptr;
  SetSession setSession = nullptr;
};

const Shell& shell() {
  static const Shell loaded = [] {
    auto h = vesk::module::load("vesk-vpn-gui-gtk.so");
    std::string why = h ? std::string() : h.error().message();
    if (h) {
      Shell s{reinterpret_cast<ClaimWindow>(dlsym(*h, "vesk_claim_window")),
              reinterpret_cast<SetSnapshot>(dlsym(*h, "vesk_set_snapshot")),
              reinterpret_cast<RunShell>(dlsym(*h, "vesk_run")),
              reinterpret_cast<SetSession>(dlsym(*h, "vesk_set_session"))};
      if (s.claim && s.setSnapshot && s.run && s.setSession) return s;
      why = "vesk-vpn-gui-gtk.so: not a window shell module";
    }
    std::fprintf(stderr, "error: cannot load the window shell (run with -serve to use a browser): %s\n",
                 why.c_str());
    std::exit(1);
  }();
  return loaded;
}

}  // namespace

extern "C" int vesk_claim_window(int unique) { return shell().claim(unique); }

extern "C" void vesk_set_snapshot(const char* path, double delay) { shell().setSnapshot(path, delay); }

extern "C" void vesk_set_session(const vesk_session* session) { shell().setSession(session); }

extern "C" void vesk_run(const char* title, const char* url, const char* origin, int width, int height) {
  shell().run(title, url, origin, width, height);
}
