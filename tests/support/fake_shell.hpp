// A desktop shell for tests of the shell logic, without a display: the window "main" with a
// visibility, a scale factor, a size and monitors the test sets, and a record of every action
// in order ("hide", "move 1622 56", "show", "exit 0", …).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrova_app/run/shell.hpp"

namespace kestrova_test {

class FakeShell : public kestrova_app::run::Shell {
 public:
  // What the queries answer; a none makes the query fail.
  bool found = true;
  std::optional<bool> visible = false;
  std::optional<double> scale = 1.0;
  std::optional<kestrova_app::run::Size> size = kestrova_app::run::Size{400, 640};
  std::vector<kestrova_app::run::Area> monitors;

  // One 1280 × 800 monitor at the origin.
  FakeShell();

  std::vector<std::string> actions;

  bool main_window_found() override { return found; }
  std::optional<bool> main_visible() override { return visible; }
  bool hide_main() override;
  std::optional<double> scale_factor() override { return scale; }
  std::optional<kestrova_app::run::Size> outer_size() override { return size; }
  std::optional<kestrova_app::run::Area> monitor_at(double x, double y) override;
  bool set_outer_position(std::int32_t x, std::int32_t y) override;
  bool unminimize() override;
  bool show() override;
  bool focus() override;
  void request_exit(int code) override;
};

}  // namespace kestrova_test
