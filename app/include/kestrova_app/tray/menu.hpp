// The tray icon's menu and its two event handlers.
//
// The menu is a status line (disabled), a separator, "open", the "update" item while an
// update waits for an administrator, a separator and "quit". A left click released on the
// icon toggles the panel under it; the menu opens on a right click, which the shell handles.
//
//   shell.set_tray_menu(tray::build_menu(status, texts, pending));
//   tray::on_menu(shell, "quit");  // asks to exit with code 0
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_app/run/shell.hpp"

namespace kestrova_app::tray {

// The tray's id with the shell.
inline constexpr std::string_view kTrayId = "kestrova";
// The tooltip from the icon's creation until the first refresh.
inline constexpr std::string_view kTooltip = "Kestrova";

// The menu's item ids.
inline constexpr std::string_view kStatusItem = "status";
inline constexpr std::string_view kOpenItem = "open";
inline constexpr std::string_view kUpdateItem = "update";
inline constexpr std::string_view kQuitItem = "quit";

// The three item texts of one language.
struct MenuTexts {
  std::string_view open;
  std::string_view update;
  std::string_view quit;
};

// The menu in its order; "update" only when `update_pending`.
run::Menu build_menu(std::string_view status, const MenuTexts& texts, bool update_pending);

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
