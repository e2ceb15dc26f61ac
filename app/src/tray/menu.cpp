#include "kestrova_app/tray/menu.hpp"

#include "kestrova_app/tray/panel.hpp"

namespace kestrova_app::tray {
namespace {

constexpr int kQuitCode = 0;

run::MenuItem item(std::string_view id, std::string_view text, bool enabled) {
  return {std::string(id), std::string(text), enabled, false};
}

run::MenuItem separator() { return {{}, {}, true, true}; }

}  // namespace

run::Menu build_menu(std::string_view status, const MenuTexts& texts, bool update_pending) {
  run::Menu menu{item(kStatusItem, status, false), separator(), item(kOpenItem, texts.open, true)};
  if (update_pending) menu.push_back(item(kUpdateItem, texts.update, true));
  menu.push_back(separator());
  menu.push_back(item(kQuitItem, texts.quit, true));
  return menu;
}

void on_icon_click(run::Shell& shell, const IconEvent& event) {
  if (event.kind != IconEventKind::click || event.button != Button::left || event.state != ButtonState::up) return;
  if (event.rect) panel().record_click(*event.rect);
  toggle_window(shell);
}

void on_menu(run::Shell& shell, std::string_view id, const std::function<void()>& start_update) {
  if (id == kUpdateItem) {
    if (start_update) start_update();
  } else if (id == kOpenItem) {
    show_window(shell);
  } else if (id == kQuitItem) {
    shell.request_exit(kQuitCode);
  }
}

}  // namespace kestrova_app::tray
