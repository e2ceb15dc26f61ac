// How the page is painted on a computer with or without a GPU render node, and which of the
// user's own WebKit switches win over that choice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_shell/window.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using kestrova_shell::choose_painting;
using kestrova_shell::has_render_node;
using kestrova_shell::paint_without_acceleration;
using kestrova_test::ScopedEnv;

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
constexpr const char* kForceCompositing = "WEBKIT_FORCE_COMPOSITING_MODE";

// A device folder holding `names` as plain files.
void fill(const kestrova_test::TempDir& folder, const std::vector<std::string>& names) {
  for (const auto& name : names) std::ofstream(folder / name) << "";
}

TEST(Painting, OnlyARenderNodeCountsAsAGpu) {
  struct Case {
    std::vector<std::string> entries;
    bool gpu;
  };
  const Case cases[] = {
      {{}, false},
      // A display controller alone (a virtual machine's framebuffer) renders nothing.
      {{"card0"}, false},
      {{"card0", "renderD128"}, true},
      {{"renderD129"}, true},
      {{"by-path"}, false},
  };
  for (const auto& c : cases) {
    kestrova_test::TempDir folder;
    fill(folder, c.entries);
    EXPECT_EQ(has_render_node(folder.path()), c.gpu) << testing::PrintToString(c.entries);
  }
  kestrova_test::TempDir parent;
  EXPECT_FALSE(has_render_node(parent / "missing"));
}

TEST(Painting, WithoutAGpuThePageGoesWithoutAccelerationUnlessTheUserAskedOtherwise) {
  struct Case {
    const char* name;
    bool gpu;
    std::optional<std::string> cpu_painting;  // the user's own value, if any
    std::optional<std::string> force_compositing;
    std::string cpu_painting_after;
    bool without_acceleration;
  };
  const Case cases[] = {
      {"no gpu", false, std::nullopt, std::nullopt, "1", true},
      {"gpu", true, std::nullopt, std::nullopt, "", false},
      {"no gpu, the user wants OpenGL painting", false, "0", std::nullopt, "0", false},
      {"no gpu, the user wants compositing", false, std::nullopt, "1", "1", false},
      {"gpu, the user wants CPU painting", true, "1", std::nullopt, "1", false},
  };
  for (const auto& c : cases) {
    kestrova_test::TempDir folder;
    if (c.gpu) fill(folder, {"card0", "renderD128"});
    ScopedEnv cpu(kCpuPainting, c.cpu_painting);
    ScopedEnv force(kForceCompositing, c.force_compositing);
    choose_painting(folder.path());
    const char* after = std::getenv(kCpuPainting);
    EXPECT_EQ(after ? std::string(after) : std::string(), c.cpu_painting_after) << c.name;
    EXPECT_EQ(paint_without_acceleration(folder.path()), c.without_acceleration) << c.name;
  }
}

}  // namespace
