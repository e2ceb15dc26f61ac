/*
 * Logs window actions as text and reports success for them. hide_main and show also set visible,
 * so a later main_visible answers accordingly.
 */
#include "support/fake_shell.hpp"

namespace kestrova_test {

FakeShell::FakeShell() { monitors.push_back(kestrova_app::run::Area{0, 0, 1280, 800}); }

bool FakeShell::hide_main() {
  actions.push_back("hide");
  visible = false;
  return true;
}

std::optional<kestrova_app::run::Area> FakeShell::monitor_at(double x, double y) {
  // Right and bottom edges are exclusive: on the default monitor x 1279 matches and 1280 gives
  // nullopt. Where monitors overlap, the first in the list wins.
  for (const auto& m : monitors)
    if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return m;
  return std::nullopt;
}

bool FakeShell::set_outer_position(std::int32_t x, std::int32_t y) {
  actions.push_back("move " + std::to_string(x) + " " + std::to_string(y));
  return true;
}

bool FakeShell::unminimize() {
  actions.push_back("unminimize");
  return true;
}

bool FakeShell::show() {
  actions.push_back("show");
  visible = true;
  return true;
}

bool FakeShell::focus() {
  actions.push_back("focus");
  return true;
}

void FakeShell::request_exit(int code) { actions.push_back("exit " + std::to_string(code)); }


}  // namespace kestrova_test
