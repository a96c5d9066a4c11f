// The language of the window's own texts (menus, and whatever else the
// window module shows beside the page): the page's choice, "en" or "it".
// The window keeps it in its state file across runs and hands it to the
// page; the page reports every change. Implemented in the GTK window
// module; call only on the window's thread (the GTK main loop).
#pragma once

#include <functional>
#include <string>

namespace vesk::app {

// The current language, "en" or "it": the page's last choice, else the one
// kept from an earlier run, else the one the system's locale names.
const std::string& uiLanguage();

// Calls listener with the new language after every change, for the life of
// the process.
void onUiLanguageChanged(std::function<void(const std::string&)> listener);

}  // namespace vesk::app
