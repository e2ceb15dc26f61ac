/*
 * Checks where the tray panel is placed and when it is shown or hidden. A click's rect is turned
 * into physical pixels, placement computes the window's corner from it, and Panel uses that corner
 * when it shows the window. Panel also remembers when a focus loss hid it, so that the icon click
 * which took the focus does not open it again. The panel tests use a fake shell and a clock moved
 * by hand, which makes the time limits exact.
 */
#include "kestrova_app/tray/panel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/fake_shell.hpp"

namespace {

using namespace kestrova_app;
using run::Area;
using run::IconRect;
using run::Size;
using run::Unit;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct PlacementCase {
  const char* name;
  Area icon;
  double scale;
  Size window;
  Area monitor;
  std::int32_t x;
  std::int32_t y;
};

TEST(PanelPlacement, CentresUnderTheIconWithinTheMonitor) {
  // The margin is 6 pixels times the scale. In the first row the icon's centre is 2000 + 22 =
  // 2022, less half the window gives 1622, and y is 44 + 12 = 56. At the right edge x stops at
  // 2880 - 800 - 12 = 2068. On a monitor too narrow for both margins the left one wins. An icon in
  // the lower half puts the window above it: 770 - 640 - 6 = 124. In the last row -1281 + 0.5 - 1
  // = -1281.5 rounds to -1282.
  const PlacementCase cases[] = {
      {"centred under the icon", {2000, 0, 44, 44}, 2, {800, 1280}, {0, 0, 2880, 1800}, 1622, 56},
      {"clamped at the right edge", {2800, 0, 44, 44}, 2, {800, 1280}, {0, 0, 2880, 1800}, 2068, 56},
      {"clamped at the left edge", {0, 0, 44, 44}, 2, {800, 1280}, {0, 0, 2880, 1800}, 12, 56},
      {"monitor narrower than the panel", {100, 0, 20, 20}, 1, {400, 640}, {0, 0, 300, 800}, 6, 26},
      {"icon in the lower half: above it", {600, 770, 24, 30}, 1, {400, 640}, {0, 0, 1280, 800}, 412, 124},
      {"second monitor on the right", {1900, 0, 24, 24}, 1, {400, 640}, {1280, 0, 1920, 1080}, 1712, 30},
      {"centring lands on a half: away from zero", {811, 0, 1, 20}, 1, {2, 640}, {0, 0, 4000, 800}, 811, 26},
      {"negative half rounds away from zero", {-1281, 0, 1, 20}, 1, {2, 640}, {-1300, 0, 1300, 800}, -1282, 26},
  };
  for (const auto& c : cases) {
    const auto at = tray::placement(c.icon, c.scale, c.window, c.monitor);
    EXPECT_EQ(at.x, c.x) << c.name;
    EXPECT_EQ(at.y, c.y) << c.name;
  }
}

// Tray hosts tell the click's point, not the icon: the panel the icon sits in stands for it.
TEST(PanelPlacement, APointInAPanelStripTakesTheStripAsTheIcon) {
  const Area monitor{0, 0, 1280, 800};
  // The strip is the part of the monitor above or below the work area. A point at y 14 with a work
  // area from 29 becomes a strip of height 29 at y 0; one at 790 under a work area ending at 772
  // becomes height 28 at y 772. The width stays 0, so centring uses the point's own x.
  const struct {
    const char* name;
    double x, y;
    Area workarea;
    Area icon;
  } cases[] = {
      {"top panel of 29 pixels", 1268, 14, {0, 29, 1280, 771}, {1268, 0, 0, 29}},
      {"bottom panel", 40, 790, {0, 0, 1280, 772}, {40, 772, 0, 28}},
      {"on the work area's first row: no panel there", 600, 29, {0, 29, 1280, 771}, {600, 29, 0, 0}},
      {"no panels at all", 600, 10, monitor, {600, 10, 0, 0}},
      {"a side panel leaves the point alone", 10, 400, {48, 0, 1232, 800}, {10, 400, 0, 0}},
  };
  for (const auto& c : cases) {
    const Area icon = tray::icon_area(c.x, c.y, monitor, c.workarea);
    EXPECT_EQ(icon.x, c.icon.x) << c.name;
    EXPECT_EQ(icon.y, c.icon.y) << c.name;
    EXPECT_EQ(icon.width, c.icon.width) << c.name;
    EXPECT_EQ(icon.height, c.icon.height) << c.name;
  }
  // Placed from it, the panel window clears the top panel by the margin.
  const auto at = tray::placement(tray::icon_area(1268, 14, monitor, {0, 29, 1280, 771}), 1, {400, 640}, monitor);
  // The strip ends at 29 and the margin at scale 1 is 6, giving 35.
  EXPECT_EQ(at.y, 35);
}

TEST(PanelPlacement, RoundsHalvesAwayFromZeroAndSaturates) {
  // Converting an out-of-range double to an integer is undefined in C++, so large values must be
  // clamped first, and NaN needs its own answer, 0.
  const struct {
    double value;
    std::int32_t expected;
  } cases[] = {
      {810.5, 811},
      {-0.5, -1},
      {0.49, 0},
      {-810.5, -811},
      {1e300, std::numeric_limits<std::int32_t>::max()},
      {-1e300, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::round_to_pixel(c.value), c.expected) << c.value;
}

TEST(PanelPlacement, LogicalIconRectIsScaledOnlyWhereItIsLogical) {
  const auto both = tray::to_physical({Unit::logical, 1000.5, 0, Unit::logical, 22, 22}, 2);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->x, 2001);
  EXPECT_EQ(both->width, 44);
  // Position and size carry separate units: the physical position stays 10, while the logical
  // height becomes 22 * 2 = 44.
  const auto mixed = tray::to_physical({Unit::physical, 10, 20, Unit::logical, 22, 22}, 2);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->x, 10);
  EXPECT_EQ(mixed->height, 44);
  // A logical part needs a usable scale; a physical rect does not.
  for (double bad : {0.0, -2.0, std::nan(""), 1e-310})
    EXPECT_FALSE(tray::to_physical({Unit::logical, 1, 1, Unit::physical, 1, 1}, bad)) << bad;
  EXPECT_TRUE(tray::to_physical({Unit::physical, 1, 1, Unit::physical, 1, 1}, 0.0));
}

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point now{Clock::duration(1'000'000'000)};
  // The returned function points back to this object and reads now on each call, so the clock must
  // outlive the panel and a moved time is seen at once.
  tray::Clock function() {
    return [this] { return now; };
  }
};

TEST(PanelShow, PlacesUnderTheLastClickThenShowsAndFocuses) {
  kestrova_test::FakeShell shell;
  shell.scale = 2;
  shell.size = Size{800, 1280};
  shell.monitors = {{0, 0, 2880, 1800}};
  FakeClock clock;
  tray::Panel panel(clock.function());
  panel.show(shell);
  // No click yet: shown where it is.
  EXPECT_EQ(shell.actions, (std::vector<std::string>{"unminimize", "show", "focus"}));

  shell.actions.clear();
  // At scale 2 this is the physical rect 2000, 0, 44, 44, the first placement case, hence 1622 56.
  // The move comes before the show, so the window does not appear in its old place first.
  panel.record_click({Unit::logical, 1000, 0, Unit::logical, 22, 22});
  panel.show(shell);
  EXPECT_EQ(shell.actions, (std::vector<std::string>{"move 1622 56", "unminimize", "show", "focus"}));
}

TEST(PanelShow, FailedQueriesSkipThePlacementButStillShow) {
  FakeClock clock;
  const auto run = [&](auto adjust) {
    kestrova_test::FakeShell shell;
    adjust(shell);
    tray::Panel panel(clock.function());
    panel.record_click({Unit::physical, 100, 0, Unit::physical, 20, 20});
    panel.show(shell);
    return shell.actions;
  };
  const std::vector<std::string> unplaced{"unminimize", "show", "focus"};
  // The click rect is already physical, but the scale is still needed for the margin, so losing it
  // also drops the move.
  EXPECT_EQ(run([](auto& s) { s.scale.reset(); }), unplaced);
  EXPECT_EQ(run([](auto& s) { s.size.reset(); }), unplaced);
  EXPECT_EQ(run([](auto& s) { s.monitors.clear(); }), unplaced);
  EXPECT_EQ(run([](auto& s) { s.found = false; }), std::vector<std::string>{});
}

TEST(PanelToggle, FocusLossGraceKeepsTheClickThatCausedItFromReopening) {
  kestrova_test::FakeShell shell;
  FakeClock clock;
  tray::Panel panel(clock.function());
  // The steps share one panel, shell and clock, so their order matters. Only a hide by focus loss
  // records a time: 399 ms later a toggle is ignored, and 1 ms more reaches the 400 ms limit and
  // shows the panel. In the last step the clock stands 5 s before the hide, and the negative gap
  // counts as within the limit.
  const struct {
    const char* step;
    std::function<void()> act;
    bool visible_after;
  } steps[] = {
      {"toggle shows a hidden panel", [&] { panel.toggle(shell); }, true},
      {"focus loss hides it", [&] { panel.hide(shell); }, false},
      {"the icon click 399 ms later does not reopen", [&] { clock.now += 399ms; panel.toggle(shell); }, false},
      {"a click 400 ms after the hide shows it", [&] { clock.now += 1ms; panel.toggle(shell); }, true},
      {"focus loss again", [&] { panel.hide(shell); }, false},
      {"a click after the grace shows it", [&] { clock.now += 500ms; panel.toggle(shell); }, true},
      {"a toggle hides a shown panel", [&] { panel.toggle(shell); }, false},
      {"that hide recorded no time: an immediate click shows", [&] { panel.toggle(shell); }, true},
      {"focus loss once more", [&] { panel.hide(shell); }, false},
      {"a clock reading earlier than the hide counts as recent", [&] { clock.now -= 5s; panel.toggle(shell); }, false},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(shell.visible, step.visible_after) << step.step;
  }
}

TEST(PanelToggle, HidingAHiddenPanelRecordsNothingAndMissingWindowDoesNothing) {
  kestrova_test::FakeShell shell;
  FakeClock clock;
  tray::Panel panel(clock.function());
  panel.hide(shell);
  EXPECT_TRUE(shell.actions.empty());
  // The clock has not moved since the hide. Had that hide recorded a time, this toggle would fall
  // within the grace period and be ignored.
  panel.toggle(shell);
  EXPECT_EQ(shell.visible, true);

  // While a child view lives in the window, the lookup finds nothing: no change at all.
  shell.found = false;
  shell.actions.clear();
  panel.toggle(shell);
  panel.show(shell);
  EXPECT_TRUE(shell.actions.empty());
}

}  // namespace
