#include <string>

#include "app/navigation.h"
#include "app/ui.h"

namespace vesk::app {

std::string snapshotFlag;

void Run(const std::string& url, bool serve) {
  if (serve) {
    serveWait(url);
    return;
  }
  // The std::string copies are the NUL-terminated texts the native layer
  // reads; they outlive vesk_run and are released when Run returns.
  const std::string title = "Stormglider · Vesk Vantu";
  const std::string origin = originOf(url);
  if (!snapshotFlag.empty()) vesk_set_snapshot(snapshotFlag.c_str(), 3.0);
  vesk_run(title.c_str(), url.c_str(), origin.c_str(), 480, 860);
}

}  // namespace vesk::app
