// The page's language in the window. The page's own storage does not
// outlive a run (see buildWebView in ui_gtk.cpp), so the window keeps the
// page's language in its state file, hands it to the page before the
// page's script runs, and hears every change on a message handler; its
// menus, and anything else of the module, follow it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui_gtk.h"
#include "app/ui_lang.h"

namespace vesk::app::gtkui {

namespace {

constexpr const char* kLanguageKey = "language";
constexpr const char* kLanguageHandler = "veskLang";

bool knownLanguage(std::string_view lang) { return lang == "en" || lang == "it"; }

// What the page would choose by itself in this locale.
std::string systemLanguage() {
  const gchar* const* names = g_get_language_names();
  return names && names[0] && g_str_has_prefix(names[0], "it") ? "it" : "en";
}

struct Language {
  std::string current;
  std::vector<std::function<void(const std::string&)>> listeners;
};

Language& language() {
  static Language l = [] {
    GKeyFile* kf = loadState();
    gchar* kept = g_key_file_get_string(kf, kFrameName, kLanguageKey, nullptr);
    Language init{kept && knownLanguage(kept) ? kept : systemLanguage(), {}};
    g_free(kept);
    g_key_file_free(kf);
    return init;
  }();
  return l;
}

void setLanguage(const std::string& lang) {
  Language& l = language();
  if (!knownLanguage(lang) || lang == l.current) return;
  l.current = lang;
  updateState([&](GKeyFile* kf) { g_key_file_set_string(kf, kFrameName, kLanguageKey, lang.c_str()); });
  // A copy: a listener may add another.
  const auto listeners = l.listeners;
  for (const auto& listener : listeners) listener(lang);
}

// The page, at the start of every load, finds the window's language here.
void handLanguageToPage(WebKitUserContentManager* content) {
  webkit_user_content_manager_remove_all_scripts(content);
  const std::string source = "window.veskWindow = Object.freeze({ lang: '" + language().current + "' });";
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void onLanguageMessage(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* lang = jsc_value_to_string(value);
  const bool changed = knownLanguage(lang) && language().current != lang;
  setLanguage(lang);
  g_free(lang);
  if (changed) handLanguageToPage(content);  // a reload keeps the choice
}

}  // namespace

// The page and the window's language: the page finds it at every load and
// reports each choice.
WebKitUserContentManager* pageContent() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kLanguageHandler).c_str(),
                   G_CALLBACK(onLanguageMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kLanguageHandler);
  handLanguageToPage(content);
  return content;
}

}  // namespace vesk::app::gtkui

namespace vesk::app {

const std::string& uiLanguage() { return gtkui::language().current; }

void onUiLanguageChanged(std::function<void(const std::string&)> listener) {
  gtkui::language().listeners.push_back(std::move(listener));
}

}  // namespace vesk::app
