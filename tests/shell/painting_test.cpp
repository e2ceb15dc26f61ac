// How the page is painted on a computer with or without a GPU render node, and the user's own
// choice winning over it.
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
using kestrova_test::ScopedEnv;

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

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

TEST(Painting, WithoutAGpuThePageIsPaintedOnTheCpuUnlessTheUserChose) {
  struct Case {
    const char* name;
    bool gpu;
    std::optional<std::string> users;  // the user's own value, if any
    std::string after;
  };
  const Case cases[] = {
      {"no gpu", false, std::nullopt, "1"},
      {"gpu", true, std::nullopt, ""},
      {"no gpu, the user wants OpenGL painting", false, "0", "0"},
      {"gpu, the user wants CPU painting", true, "1", "1"},
  };
  for (const auto& c : cases) {
    kestrova_test::TempDir folder;
    if (c.gpu) fill(folder, {"card0", "renderD128"});
    ScopedEnv painting(kCpuPainting, c.users);
    choose_painting(folder.path());
    const char* after = std::getenv(kCpuPainting);
    EXPECT_EQ(after ? std::string(after) : std::string(), c.after) << c.name;
  }
}

}  // namespace
