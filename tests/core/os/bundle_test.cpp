/*
 * Checks how an executable's path leads to its application bundle. One table feeds fixed paths to
 * `bundle_path` and expects either the enclosing folder or no value. The other test sends the
 * running program's own path from `executable_path` through the same function, so its outcome
 * depends on where the test binary lies.
 */
#include "kestrova_core/os/bundle.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace os = kestrova_core::os;

TEST(BundlePath, FindsTheNearestEnclosingAppFolder) {
  struct Case {
    const char* executable;
    std::optional<const char*> bundle;
  };
  const Case cases[] = {
      {"/Applications/Kestrova.app/Contents/MacOS/kestrova", "/Applications/Kestrova.app"},
      {"/opt/Kestrova.app/kestrova", "/opt/Kestrova.app"},
      {"/a/Outer.app/Inner.app/Contents/MacOS/kestrova", "/a/Outer.app/Inner.app"},
      {"/a/Kestrova.app/Contents/MacOS/../MacOS/./kestrova", "/a/Kestrova.app"},
      {"/home/me/build/default/kestrova", std::nullopt},
      {"/a/.app/Contents/MacOS/kestrova", std::nullopt},         // no name before the dot
      {"/a/Kestrova.APP/Contents/MacOS/kestrova", std::nullopt},  // the extension is exact
      {"/a/Kestrova.app.old/Contents/MacOS/kestrova", std::nullopt},
      {"/a/Kestrova.app/../build/kestrova", std::nullopt},        // left the bundle again
      {"/a/b/kestrova.app", std::nullopt},                        // the executable is no folder
      {"kestrova", std::nullopt},
      {"Kestrova.app/Contents/MacOS/kestrova", "Kestrova.app"},
  };
  for (const auto& c : cases) {
    const auto found = os::bundle_path(c.executable);
    // An engaged `bundle` is turned into a path before comparing; an empty one expects no value at
    // all, which is not the same as an empty path.
    if (c.bundle)
      EXPECT_EQ(found, std::filesystem::path(*c.bundle)) << c.executable;
    else
      EXPECT_EQ(found, std::nullopt) << c.executable;
  }
}

TEST(BundlePath, TheTestProgramRunsOutsideABundle) {
  const auto exe = os::executable_path();
  ASSERT_TRUE(exe) << exe.error().to_string();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
  EXPECT_EQ(os::bundle_path(*exe), std::nullopt);
}
