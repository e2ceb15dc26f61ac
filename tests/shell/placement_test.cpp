// Where the icon of a click is taken to be on each kind of desktop, and how a position on the
// screen becomes the anchors of a Wayland overlay surface.
#include "kestrova_shell/placement.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

namespace placement = kestrova_shell::placement;
using placement::Area;
using placement::Monitor;
using placement::Point;
using placement::Size;

// At scale 1 with a margin of 6, the furthest right this window can start on a 1280-pixel monitor
// is 1280 - 400 - 6 = 874, so 874 marks a result pushed to the right edge.
const Size kWindow{400, 640};

// 1280 × 800 monitors: with a top panel of 29 pixels, a bottom one of 28, a left dock of 48,
// none (also what native Wayland tells); a second monitor to the right with a top panel.
const Monitor kTopPanel{{0, 0, 1280, 800}, {0, 29, 1280, 771}};
// A panel strip is the part of the monitor (first area) outside its work area (second): here y
// from 772 to 800.
const Monitor kBottomPanel{{0, 0, 1280, 800}, {0, 0, 1280, 772}};
const Monitor kLeftDock{{0, 0, 1280, 800}, {48, 0, 1232, 800}};
// Both areas are equal, so no point can lie on a strip and the pointer or the corner has to
// decide.
const Monitor kBare{{0, 0, 1280, 800}, {0, 0, 1280, 800}};
// Coordinates span the whole desktop: this monitor starts at x 1280, where the first one ends.
const Monitor kRightOfTopPanel{{1280, 0, 1920, 1080}, {1280, 32, 1920, 1048}};

// Each row goes through both steps, the icon's place and then the panel's, and checks only the
// final corner. For the click at 640, 790 on the bottom panel, centring gives x = 640 - 200 = 440,
// and standing above the strip gives y = 772 - 6 - 640 = 126.
TEST(IconPlace, TheHostsPointCountsOnlyOnAPanelStripThenThePointerThenTheCornerBesideTheBar) {
  const struct {
    const char* name;
    // Order matters: the first monitor is the fallback when the point is on none of them.
    std::vector<Monitor> monitors;
    std::optional<Point> point;
    std::optional<Point> pointer;
    // Where the panel window's top-left corner then goes (tray::placement).
    int x;
    int y;
  } cases[] = {
      {"XFCE: the click's point on the top panel", {kTopPanel}, Point{1268, 14}, Point{1000, 500}, 874, 35},
      {"KDE: the click's point on the bottom panel", {kBottomPanel}, Point{640, 790}, std::nullopt, 440, 126},
      {"a point on a side dock stands alone", {kLeftDock}, Point{20, 300}, std::nullopt, 6, 306},
      {"the point on the second monitor's panel", {kTopPanel, kRightOfTopPanel}, Point{3000, 10}, std::nullopt, 2794,
       38},
      {"waybar's point inside the icon, Xwayland without a work area: the pointer", {kBare}, Point{9, 13},
       Point{1250, 20}, 874, 26},
      {"a point at the very corner of a top panel is taken as it is", {kTopPanel}, Point{9, 13}, Point{1250, 20}, 6,
       35},
      {"waybar's point inside the icon, X11: the pointer under a dock without a strip", {kBare}, Point{9, 13},
       Point{700, 12}, 500, 18},
      {"waybar's point, native Wayland: the top corner", {kBare}, Point{9, 13}, std::nullopt, 874, 6},
      {"a point in the work area, no pointer: the corner below the top panel", {kTopPanel}, Point{600, 400},
       std::nullopt, 874, 35},
      {"the corner above a bottom panel", {kBottomPanel}, Point{600, 400}, std::nullopt, 874, 126},
      {"the corner beside a side dock is the top right", {kLeftDock}, Point{600, 400}, std::nullopt, 874, 6},
      {"the corner on the monitor holding the point", {kTopPanel, kRightOfTopPanel}, Point{2000, 500},
       std::nullopt, 2794, 38},
      {"a point on no monitor: the first monitor's corner", {kTopPanel, kRightOfTopPanel}, Point{-50, -50},
       std::nullopt, 874, 35},
      {"a host that told nothing: the corner", {kTopPanel}, std::nullopt, std::nullopt, 874, 35},
      {"a pointer on no monitor does not count", {kTopPanel}, Point{600, 400}, Point{5000, 5000}, 874, 35},
  };
  for (const auto& c : cases) {
    const auto icon = placement::icon_place(c.point, c.pointer, c.monitors, kWindow, 1);
    ASSERT_TRUE(icon) << c.name;
    // The second monitor of the table begins at x 1280, so the icon's left edge tells which one
    // was chosen; a row with another layout would need another test here. With one monitor, front
    // and back are the same.
    const Monitor& monitor = icon->x >= 1280 ? c.monitors.back() : c.monitors.front();
    // The full geometry is passed, not the work area, so a bar's thickness reaches the result only
    // through the icon's rectangle: 29 + 6 = 35 below the top panel.
    const auto at = kestrova_app::tray::placement(*icon, 1, kWindow, monitor.geometry);
    EXPECT_EQ(at.x, c.x) << c.name;
    EXPECT_EQ(at.y, c.y) << c.name;
  }
  // Without monitors there is no place to return, even when both a point and a pointer are known.
  EXPECT_FALSE(placement::icon_place(Point{1, 1}, Point{1, 1}, {}, kWindow, 1));
}

TEST(IconPlace, TheCornerKeepsTheMarginAtEveryScale) {
  // A 2880 × 1800 monitor at scale 2 with a 58-pixel top panel: the panel of 800 × 1280 pixels
  // stands 12 pixels from the right edge and 12 below the panel.
  const Monitor hidpi{{0, 0, 2880, 1800}, {0, 58, 2880, 1742}};
  // With neither point nor pointer, the corner is the only choice left. The window's size is in
  // pixels, already doubled for the scale.
  const auto icon = placement::icon_place(std::nullopt, std::nullopt, {hidpi}, {800, 1280}, 2);
  ASSERT_TRUE(icon);
  const auto at = kestrova_app::tray::placement(*icon, 2, {800, 1280}, hidpi.geometry);
  EXPECT_EQ(at.x, 2880 - 12 - 800);
  EXPECT_EQ(at.y, 58 + 12);
}

// The gap above is compared with the gap below. Above a bottom bar they are 126 and 800 - 126 -
// 640 = 34, so the surface hangs from the bottom edge with 34. The left gap counts from the
// monitor's own edge: 2794 - 1280 = 1514.
TEST(LayerAnchors, AnchorToTheNearerEdgeWithGapsInPoints) {
  const struct {
    const char* name;
    kestrova_app::tray::Position at;
    Size window;
    Area monitor;
    double scale;
    // In order: whether the top edge is used, the gap to the edge used, and the left gap. Both
    // gaps are divided by the scale, as in 2068 / 2 = 1034.
    placement::LayerAnchors anchors;
  } cases[] = {
      {"below a top bar", {874, 6}, kWindow, {0, 0, 1280, 800}, 1, {true, 6, 874}},
      {"above a bottom bar", {874, 126}, kWindow, {0, 0, 1280, 800}, 1, {false, 34, 874}},
      {"on a second monitor", {2794, 38}, kWindow, {1280, 0, 1920, 1080}, 1, {true, 38, 1514}},
      {"at scale 2 the gaps are points", {2068, 12}, {800, 1280}, {0, 0, 2880, 1800}, 2, {true, 6, 1034}},
      {"a panel taller than the monitor stays on the top edge", {6, 6}, kWindow, {0, 0, 800, 600}, 1, {true, 6, 6}},
      {"left of the monitor: no negative gap", {-20, 6}, kWindow, {0, 0, 1280, 800}, 1, {true, 6, 0}},
      {"a scale that is no number counts as 1", {874, 6}, kWindow, {0, 0, 1280, 800}, 0, {true, 6, 874}},
  };
  for (const auto& c : cases) {
    const auto anchors = placement::layer_anchors(c.at, c.window, c.monitor, c.scale);
    EXPECT_EQ(anchors.top, c.anchors.top) << c.name;
    EXPECT_EQ(anchors.edge_gap, c.anchors.edge_gap) << c.name;
    EXPECT_EQ(anchors.left_gap, c.anchors.left_gap) << c.name;
  }
}

}  // namespace
