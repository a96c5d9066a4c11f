// The window's menus: the application menu, Edit, View and Window behind
// the header bar's button, their actions and accelerators, in the page's
// language.
#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "app/ui_gtk.h"
#include "app/ui_lang.h"
#include "app/window_texts.h"

namespace vesk::app::gtkui {

namespace {

struct ActionSpec {
  const char* name;
  std::array<const char*, 4> accels;  // ends at the first nullptr
  void (*run)(Shell&);
};

void editCommand(Shell& s, const char* command) { webkit_web_view_execute_editing_command(s.web, command); }

const ActionSpec kActions[] = {
    {"quit", {"<Primary>q"}, [](Shell& s) { quitApp(s); }},
    {"undo", {"<Primary>z"}, [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_UNDO); }},
    {"redo", {"<Primary><Shift>z"}, [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_REDO); }},
    {"cut", {"<Primary>x"}, [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_CUT); }},
    {"copy", {"<Primary>c"}, [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_COPY); }},
    {"paste", {"<Primary>v"}, [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_PASTE); }},
    {"select-all", {"<Primary>a"}, [](Shell& s) { editCommand(s, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
    {"zoom-in", {"<Primary>plus", "<Primary>equal", "<Primary>KP_Add"}, [](Shell& s) { zoom(s, 1); }},
    {"zoom-out", {"<Primary>minus", "<Primary>KP_Subtract"}, [](Shell& s) { zoom(s, -1); }},
    {"zoom-reset", {"<Primary>0", "<Primary>KP_0"}, [](Shell& s) { zoom(s, 0); }},
    {"minimize", {"<Primary>m"}, [](Shell& s) { gtk_window_iconify(s.window); }},
    {"close", {"<Primary>w"}, [](Shell& s) { closeWindow(s); }},
};

// The menus' texts per language of the page.
struct MenuTexts {
  const char* quit;  // followed by the title
  const char *edit, *undo, *redo, *cut, *copy, *paste, *selectAll;
  const char *view, *zoomIn, *zoomOut, *actualSize;
  const char *window, *minimize, *close, *menu;
};

// From the page's catalogue (static/js/catalogue.js, WINDOW_TEXTS).
template <class L>
constexpr MenuTexts menuTextsIn = {L::menuQuit, L::menuEdit, L::menuUndo, L::menuRedo, L::menuCut, L::menuCopy,
                                   L::menuPaste, L::menuSelectAll, L::menuView, L::menuZoomIn, L::menuZoomOut,
                                   L::menuActualSize, L::menuWindow, L::menuMinimize, L::menuClose, L::menuMenu};

constexpr MenuTexts kEnglishMenus = menuTextsIn<vesk::app::catalogue::En>;
constexpr MenuTexts kItalianMenus = menuTextsIn<vesk::app::catalogue::It>;

void onAction(GSimpleAction* action, GVariant*, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  const char* name = g_action_get_name(G_ACTION(action));
  for (const auto& launch : kActions)
    if (g_strcmp0(launch.name, name) == 0) launch.run(s);
}

}  // namespace

void registerActions(Shell& s) {
  for (const auto& launch : kActions) {
    GSimpleAction* action = g_simple_action_new(launch.name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(onAction), &s);
    g_action_map_add_action(G_ACTION_MAP(s.app), G_ACTION(action));
    g_object_unref(action);
    std::array<const char*, 5> accels{};
    std::copy(launch.accels.begin(), launch.accels.end(), accels.begin());
    gtk_application_set_accels_for_action(s.app, (std::string("app.") + launch.name).c_str(), accels.data());
  }
}

namespace {

void appendItem(GMenu* menu, const char* label, const char* action) {
  g_menu_append(menu, label, (std::string("app.") + action).c_str());
}

// The application menu, Edit, View and Window, as one menu behind the
// header bar's button. Linux desktops have no application hiding, so the
// Hide items are left out; minimising is in the Window menu.
GMenuModel* buildMenus(const Shell& s, const MenuTexts& t) {
  GMenu* root = g_menu_new();

  GMenu* appMenu = g_menu_new();
  appendItem(appMenu, (t.quit + s.title).c_str(), "quit");
  g_menu_append_submenu(root, s.title.c_str(), G_MENU_MODEL(appMenu));

  GMenu* edit = g_menu_new();
  GMenu* history = g_menu_new();
  appendItem(history, t.undo, "undo");
  appendItem(history, t.redo, "redo");
  GMenu* clipboard = g_menu_new();
  appendItem(clipboard, t.cut, "cut");
  appendItem(clipboard, t.copy, "copy");
  appendItem(clipboard, t.paste, "paste");
  appendItem(clipboard, t.selectAll, "select-all");
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(history));
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(clipboard));
  g_menu_append_submenu(root, t.edit, G_MENU_MODEL(edit));

  GMenu* view = g_menu_new();
  appendItem(view, t.zoomIn, "zoom-in");
  appendItem(view, t.zoomOut, "zoom-out");
  appendItem(view, t.actualSize, "zoom-reset");
  g_menu_append_submenu(root, t.view, G_MENU_MODEL(view));

  GMenu* window = g_menu_new();
  appendItem(window, t.minimize, "minimize");
  appendItem(window, t.close, "close");
  g_menu_append_submenu(root, t.window, G_MENU_MODEL(window));

  for (GMenu* m : {appMenu, edit, history, clipboard, view, window}) g_object_unref(m);
  return G_MENU_MODEL(root);
}

// Gives the header bar's button the menus in the page's language.
void applyMenus(Shell& s, const std::string& lang) {
  const MenuTexts& t = lang == "it" ? kItalianMenus : kEnglishMenus;
  GMenuModel* menu = buildMenus(s, t);
  gtk_menu_button_set_menu_model(s.menuButton, menu);
  g_object_unref(menu);
  gtk_widget_set_tooltip_text(GTK_WIDGET(s.menuButton), t.menu);
}

}  // namespace

// The menus follow the page's language for the rest of the run.
void followLanguage(const ShellRef& shell) {
  applyMenus(*shell, vesk::app::uiLanguage());
  vesk::app::onUiLanguageChanged([weak = std::weak_ptr<Shell>(shell)](const std::string& lang) {
    if (auto s = weak.lock(); s && s->menuButton && !s->stopped) applyMenus(*s, lang);
  });
}

}  // namespace vesk::app::gtkui
