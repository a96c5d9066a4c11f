// Ctrl+Plus, Ctrl+Minus and Ctrl+0 zoom the page as a browser does; the
// level is kept with the frame.
#include <array>
#include <cmath>

#include "app/ui_gtk.h"

namespace vesk::app::gtkui {

namespace {

constexpr const char* kZoomKey = "zoom";
constexpr std::array kZoomSteps = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

}  // namespace

double keptZoom() {
  GKeyFile* kf = loadState();
  GError* err = nullptr;
  double zoom = g_key_file_get_double(kf, kFrameName, kZoomKey, &err);
  // A missing or unreadable number sets err, and the negated range test also turns NaN into 1.0.
  if (err || !(zoom >= kZoomSteps.front() && zoom <= kZoomSteps.back())) zoom = 1.0;
  g_clear_error(&err);
  g_key_file_free(kf);
  return zoom;
}

void zoom(Shell& s, int direction) {
  const double now = webkit_web_view_get_zoom_level(s.web);
  double next = 1.0;
  if (direction > 0) {
    next = kZoomSteps.back();
    // The first larger step wins: 1.1 goes to 1.25, while 3.0 finds none and stays at 3.0.
    for (double step : kZoomSteps)
      if (step > now + 0.001) {
        next = step;
        break;
      }
  } else if (direction < 0) {
    next = kZoomSteps.front();
    // The steps ascend, so the last match is the nearest smaller one: 1.0 passes 0.5 to 0.8 and
    // ends at 0.9.
    for (double step : kZoomSteps)
      if (step < now - 0.001) next = step;
  }
  if (std::abs(next - now) < 0.001) return;
  webkit_web_view_set_zoom_level(s.web, next);
  gchar text[G_ASCII_DTOSTR_BUF_SIZE];
  // The decimal point stays a dot in every locale, as the key file's number reader expects.
  g_ascii_formatd(text, sizeof text, "%.2f", next);
  updateState([&](GKeyFile* kf) { g_key_file_set_string(kf, kFrameName, kZoomKey, text); });
}

}  // namespace vesk::app::gtkui
