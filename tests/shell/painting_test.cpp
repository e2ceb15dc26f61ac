// How the page is painted on a computer with or without a GPU render node, and the user's own
// choice winning over it. (What a web view's settings get from the choice needs a display:
// the shell's end-to-end run checks it in the page and in its captcha window.)
#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_shell/painting.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using kestrova_shell::choose_painting;
using kestrova_shell::has_render_node;
using kestrova_test::ScopedEnv;

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
constexpr const char* kDmaBufRenderer = "WEBKIT_DISABLE_DMABUF_RENDERER";
constexpr const char* kGdkGl = "GDK_GL";
constexpr const char* kEglDrivers = "__EGL_VENDOR_LIBRARY_FILENAMES";

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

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

TEST(Painting, WithoutAGpuPagesArePaintedOnTheCpuUnlessTheUserChose) {
  struct Case {
    const char* name;
    bool gpu;
    std::optional<std::string> users;  // the user's own value for both switches, if any
    std::string after;
    std::optional<std::string> no_compositing = std::nullopt;  // the user's, if any
    bool composited = gpu;
  };
  const Case cases[] = {
      {"no gpu", false, std::nullopt, "1"},
      {"gpu", true, std::nullopt, ""},
      {"no gpu, the user wants WebKit's way", false, "0", "0"},
      // The DMA-BUF renderer or compositing turned off by the user: painted as without a GPU
      // (view transitions off).
      {"gpu, the user wants the CPU and no DMA-BUF renderer", true, "1", "1", std::nullopt, false},
      {"gpu, the user turned compositing off", true, std::nullopt, "1", "1", false},
      {"gpu, the user's switch says keep compositing", true, std::nullopt, "", "0", true},
  };
  for (const auto& c : cases) {
    kestrova_test::TempDir folder;
    if (c.gpu) fill(folder, {"card0", "renderD128"});
    ScopedEnv no_compositing("WEBKIT_DISABLE_COMPOSITING_MODE", c.no_compositing);
    ScopedEnv painting(kCpuPainting, c.users);
    ScopedEnv renderer(kDmaBufRenderer, c.users);
    // The user's own choice for GTK's OpenGL and the list of OpenGL drivers too.
    ScopedEnv gdk(kGdkGl, c.users ? std::optional<std::string>("always") : std::nullopt);
    ScopedEnv drivers(kEglDrivers, c.users ? std::optional<std::string>("/etc/mine.json") : std::nullopt);
    EXPECT_EQ(choose_painting(folder.path()).composited, c.composited) << c.name;
    EXPECT_EQ(variable(kCpuPainting), c.after) << c.name;
    EXPECT_EQ(variable(kDmaBufRenderer), c.after) << c.name;
    EXPECT_EQ(variable(kGdkGl), c.users ? "always" : c.composited ? "" : "disable") << c.name;
    // The web processes, which start later, find the list of drivers as it was.
    EXPECT_EQ(variable(kEglDrivers), c.users ? "/etc/mine.json" : "") << c.name;
  }
}

// Run alone (each test is a process of its own): this process's OpenGL dispatch library is
// asked for the first time by `choose_painting`.
TEST(Painting, WithoutAGpuThisProcessLoadsNoOpenGlDriverWhileItsWebProcessesMay) {
  kestrova_test::TempDir folder;
  ScopedEnv gdk(kGdkGl, std::nullopt);
  ScopedEnv drivers(kEglDrivers, std::nullopt);
  ASSERT_FALSE(choose_painting(folder.path()).composited);
  EXPECT_EQ(std::getenv(kEglDrivers), nullptr);
  // Asked for its display, the dispatch library finds no driver to give one.
  EXPECT_EQ(eglGetDisplay(EGL_DEFAULT_DISPLAY), EGL_NO_DISPLAY);
}

}  // namespace
