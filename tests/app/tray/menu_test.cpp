/*
 * Checks what tray menu choices and icon clicks do to the shell. A menu id leads to shell actions
 * or to the update callback, while an icon click goes on to the panel shared through
 * tray::panel(), which toggles the window and remembers where the icon was.
 */
#include "kestrova_app/tray/menu.hpp"

#include <gtest/gtest.h>

#include "kestrova_app/tray/panel.hpp"
#include "support/fake_shell.hpp"

namespace {

using namespace kestrova_app;

TEST(TrayMenu, ChoosingAnItem) {
  // Ids are compared exactly, so a capital letter or a trailing space does nothing. An update only
  // runs the callback and leaves the shell alone.
  const struct {
    const char* id;
    std::vector<std::string> actions;
    int updates;
  } cases[] = {
      {"quit", {"exit 0"}, 0},
      {"open", {"unminimize", "show", "focus"}, 0},
      {"update", {}, 1},
      {"status", {}, 0},
      {"Quit", {}, 0},
      {"quit ", {}, 0},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    kestrova_test::FakeShell shell;
    int updates = 0;
    tray::on_menu(shell, c.id, [&] { ++updates; });
    EXPECT_EQ(shell.actions, c.actions) << c.id;
    EXPECT_EQ(updates, c.updates) << c.id;
  }
}

TEST(TrayIcon, OnlyAReleasedLeftClickTogglesAndKeepsTheRect) {
  using tray::Button;
  using tray::ButtonState;
  using tray::IconEventKind;
  const run::IconRect rect{run::Unit::physical, 640, 0, run::Unit::physical, 24, 24};
  const struct {
    const char* name;
    tray::IconEvent event;
    bool toggles;
  } cases[] = {
      {"right click", {IconEventKind::click, Button::right, ButtonState::up, rect}, false},
      {"middle click", {IconEventKind::click, Button::middle, ButtonState::up, rect}, false},
      {"left press", {IconEventKind::click, Button::left, ButtonState::down, rect}, false},
      {"double click", {IconEventKind::double_click, Button::left, ButtonState::up, rect}, false},
      {"pointer enters", {IconEventKind::enter, Button::left, ButtonState::up, rect}, false},
      {"left release", {IconEventKind::click, Button::left, ButtonState::up, rect}, true},
  };
  for (const auto& c : cases) {
    // A shown panel: a toggle hides it, whatever the time of the last focus loss.
    kestrova_test::FakeShell shell;
    shell.visible = true;
    tray::on_icon_click(shell, c.event);
    EXPECT_EQ(shell.visible, !c.toggles) << c.name;
  }
  // The rect is kept in the shared panel, not in the shell, so it is still there after the shells
  // of the loop are gone.
  const auto kept = tray::panel().icon_rect();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->x, 640);
}

}  // namespace
