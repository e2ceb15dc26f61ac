// The tray icon's two event handlers: a left click released on the icon toggles the panel
// under it (the menu opens on a right click, which the tray host handles), and choosing an item
// of the menu (tray.hpp builds it) opens the panel, starts an update or quits.
//
//   tray::on_icon_click(shell, event);
//   tray::on_menu(shell, "quit", start_update);  // asks to exit with code 0
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_app/run/shell.hpp"

namespace kestrova_app::tray {

// The tray's id with the shell.
inline constexpr std::string_view kTrayId = "kestrova";

enum class Button { left, right, middle };
enum class ButtonState { up, down };
enum class IconEventKind { click, double_click, enter, move, leave };

struct IconEvent {
  IconEventKind kind = IconEventKind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
  // The icon's rectangle; none when the tray host did not tell where the icon is.
  std::optional<run::IconRect> rect;
};

// Acts on a left click whose button was released: keeps the icon's rectangle (when the
// event has one) and toggles the panel. Everything else is ignored.
void on_icon_click(run::Shell& shell, const IconEvent& event);

// What choosing an item does: "open" shows the panel, "quit" asks to exit with code 0,
// "update" starts `start_update`; any other id does nothing.
void on_menu(run::Shell& shell, std::string_view id, const std::function<void()>& start_update);

}  // namespace kestrova_app::tray
