// How much longer tests wait for a whole program in this build. The sanitizer builds run the
// program several times slower than the optimised build, the thread sanitizer most, so the
// end-to-end runs stretch their waits for events by the factor the build passes in
// (tests/CMakeLists.txt); the periods they measure and the time they let a scenario run stay
// as they are.
//
//   program.wait_page(screen_is("dashboard"), kestrova_test::scaled_wait(90s));
#pragma once

#include <chrono>

namespace kestrova_test {

#ifdef KESTROVA_TEST_SLOWDOWN
inline constexpr int kSlowdown = KESTROVA_TEST_SLOWDOWN;
#else
// The benchmarks' copy of the whole-program harness, built only in optimised builds.
inline constexpr int kSlowdown = 1;
#endif

// `wait` stretched for this build.
constexpr std::chrono::seconds scaled_wait(std::chrono::seconds wait) { return wait * kSlowdown; }

}  // namespace kestrova_test
