// The window shell lives in vesk-vpn-gui-gtk.so beside the executable and
// is loaded on first use: only a window needs GTK and WebKitGTK.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/ui.h"
#include "base/paths.h"

namespace {

using SetSnapshot = void (*)(const char*, double);
using RunShell = void (*)(const char*, const char*, const char*, int, int);
using SetSession = void (*)(const vesk_session*);

struct Shell {
  SetSnapshot setSnapshot = nullptr;
  RunShell run = nullptr;
  SetSession setSession = nullptr;
};

const Shell& shell() {
  static const Shell loaded = [] {
    std::string tried;
    auto exe = vesk::paths::executable();
    std::string dir = exe ? vesk::paths::dir(*exe) : ".";
    for (const std::string& p : {vesk::paths::join({dir, "vesk-vpn-gui-gtk.so"}),
                                 vesk::paths::join({dir, "..", "lib", "vesk-vpn-gui", "vesk-vpn-gui-gtk.so"})}) {
      void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) {
        tried += std::string("\n  ") + dlerror();
        continue;
      }
      Shell s{reinterpret_cast<SetSnapshot>(dlsym(h, "vesk_set_snapshot")),
              reinterpret_cast<RunShell>(dlsym(h, "vesk_run")),
              reinterpret_cast<SetSession>(dlsym(h, "vesk_set_session"))};
      if (s.setSnapshot && s.run && s.setSession) return s;
      tried += "\n  " + p + ": not a window shell module";
    }
    std::fprintf(stderr, "error: cannot load the window shell (run with -serve to use a browser):%s\n",
                 tried.c_str());
    std::exit(1);
  }();
  return loaded;
}

}  // namespace

extern "C" void vesk_set_snapshot(const char* path, double delay) { shell().setSnapshot(path, delay); }

extern "C" void vesk_set_session(const vesk_session* session) { shell().setSession(session); }

extern "C" void vesk_run(const char* title, const char* url, const char* origin, int width, int height) {
  shell().run(title, url, origin, width, height);
}
