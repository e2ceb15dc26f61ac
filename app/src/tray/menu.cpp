/*
 * Turns tray events into panel and shell actions: releasing the left button over the icon toggles
 * the panel, and a menu id opens it, starts an update or requests exit.
 */
#include "kestrova_app/tray/menu.hpp"

#include "kestrova_app/tray/panel.hpp"
#include "kestrova_app/tray/tray.hpp"

namespace kestrova_app::tray {
namespace {

constexpr int kQuitCode = 0;

}  // namespace

void on_icon_click(run::Shell& shell, const IconEvent& event) {
  if (event.kind != IconEventKind::click || event.button != Button::left || event.state != ButtonState::up) return;
  // Stored before the toggle, which may place the panel by this rectangle.
  if (event.rect) panel().record_click(*event.rect);
  toggle_window(shell);
}

void on_menu(run::Shell& shell, std::string_view id, const std::function<void()>& start_update) {
  if (id == kUpdateId) {
    if (start_update) start_update();
  } else if (id == kOpenId) {
    show_window(shell);
  } else if (id == kQuitId) {
    shell.request_exit(kQuitCode);
  }
}

}  // namespace kestrova_app::tray
