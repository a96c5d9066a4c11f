// The window's state file: the frame, the zoom, the page's language and the
// tray toggle, each part of the window module with its own keys.
#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "app/ui_gtk.h"
#include "base/paths.h"

namespace vesk::app::gtkui {

namespace {

constexpr const char* kStateFile = "window-state.ini";
// Our own lines among GLib's: "(vesk-vpn-gui:PID): vesk-WARNING **: ...".
constexpr const char* kLogDomain = "vesk";

std::optional<std::string> stateFilePath() {
  auto dir = vesk::paths::configDir();
  if (!dir) return std::nullopt;
  return vesk::paths::join({*dir, "vesk", kStateFile});
}

}  // namespace

GKeyFile* loadState() {
  GKeyFile* kf = g_key_file_new();
  if (const auto path = stateFilePath())
    g_key_file_load_from_file(kf, path->c_str(), static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS), nullptr);
  return kf;
}

void updateState(const std::function<void(GKeyFile*)>& change) {
  const auto path = stateFilePath();
  if (!path) return;
  GKeyFile* kf = loadState();
  change(kf);
  gsize length = 0;
  gchar* text = g_key_file_to_data(kf, &length, nullptr);
  const std::string dir = vesk::paths::dir(*path);
  // The settings folder is private to the user; the file is replaced by a
  // rename so that a crash never leaves half a file behind.
  GError* err = nullptr;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    const int e = errno;
    g_set_error(&err, G_FILE_ERROR, g_file_error_from_errno(e), "%s", g_strerror(e));
  } else
    g_file_set_contents_full(path->c_str(), text, static_cast<gssize>(length), G_FILE_SET_CONTENTS_CONSISTENT,
                             0600, &err);
  // The window works on without it, but the next start would silently
  // forget the frame, the zoom, the language and the tray toggle.
  if (err) {
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "cannot keep the window's state in %s: %s", path->c_str(), err->message);
    g_error_free(err);
  }
  g_free(text);
  g_key_file_free(kf);
}

}  // namespace vesk::app::gtkui
