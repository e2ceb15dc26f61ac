/*
 * Captures a real backtrace from a known function and checks its text, then the frames
 * parse_backtrace makes of it. The second test needs no capture: it feeds demangled symbols to
 * function_name and compares the names that remain.
 */
#include "kestrova_app/diag/backtrace.hpp"

#include <gtest/gtest.h>

#include "kestrova_app/diag/frames.hpp"

namespace diag = kestrova_app::diag;

namespace kestrova_app::diag::probe {

// Named like the program's own code, so its frame counts as in_app.
[[gnu::noinline]] std::string capture_here() {
  // Kept out of line so that the capture has a frame with this name for the test to find.
  std::string text = capture_backtrace();
  asm volatile("" ::: "memory");  // work after the call: it cannot become a jump that drops this frame
  return text;
}

}  // namespace kestrova_app::diag::probe

TEST(Backtrace, NamesFramesFromTheSymbolTableWithLocations) {
  const std::string text = diag::probe::capture_here();
  EXPECT_TRUE(text.starts_with("   0: kestrova_app::diag::probe::capture_here()\n             at ")) << text;

  const auto frames = diag::parse_backtrace(text);
  // The text starts with the innermost frame and the parsed list ends with it, so back() is
  // capture_here and the one before is its caller. Two frames are required because size() - 2
  // would wrap around on a shorter list.
  ASSERT_GE(frames.size(), 2u);
  const auto& innermost = frames.back();
  EXPECT_EQ(innermost["function"], "kestrova_app::diag::probe::capture_here()");
  EXPECT_EQ(innermost["in_app"], true);
  EXPECT_EQ(innermost["filename"], "backtrace_test.cpp");
  EXPECT_GT(innermost["lineno"].get<int>(), 0);
  // The test body that called it is a frame too, and not the program's own.
  EXPECT_EQ(frames[frames.size() - 2]["in_app"], false);
}

// The return type ends at a space, but not at just any space. In the std::vector case the spaces
// after the comma and between the closing brackets lie inside the template arguments, so the cut
// comes after the last bracket. Spaces in (anonymous namespace), after operator and before a
// trailing const belong to the name. An ABI tag such as [abi:cxx11] is dropped as well.
TEST(Backtrace, FunctionNamesLoseOnlyTheReturnType) {
  const struct {
    const char* demangled;
    const char* name;
  } cases[] = {
      {"main", "main"},
      {"void kestrova_app::f<int>(int)", "kestrova_app::f<int>(int)"},
      {"std::vector<int, std::allocator<int> > kestrova_app::g<int>()", "kestrova_app::g<int>()"},
      {"kestrova_app::diag::report_error(kestrova_core::Error const&, bool, std::basic_string_view<char, "
       "std::char_traits<char> >)",
       "kestrova_app::diag::report_error(kestrova_core::Error const&, bool, std::basic_string_view<char, "
       "std::char_traits<char> >)"},
      {"(anonymous namespace)::helper(int)", "(anonymous namespace)::helper(int)"},
      {"void (anonymous namespace)::run<int>(int)", "(anonymous namespace)::run<int>(int)"},
      {"kestrova_app::(anonymous namespace)::Layer::enabled() const",
       "kestrova_app::(anonymous namespace)::Layer::enabled() const"},
      {"kestrova_app::f()::{lambda()#1}::operator()() const", "kestrova_app::f()::{lambda()#1}::operator()() const"},
      {"kestrova_app::X::operator<(kestrova_app::X const&) const",
       "kestrova_app::X::operator<(kestrova_app::X const&) const"},
      {"bool kestrova_app::operator< <int>(kestrova_app::Y<int> const&)",
       "kestrova_app::operator< <int>(kestrova_app::Y<int> const&)"},
      {"kestrova_app::X::operator new(unsigned long)", "kestrova_app::X::operator new(unsigned long)"},
      {"kestrova_app::X::operator bool() const", "kestrova_app::X::operator bool() const"},
      {"std::__cxx11::basic_string<char> kestrova_app::probe[abi:cxx11]()", "kestrova_app::probe()"},
  };
  for (const auto& c : cases) EXPECT_EQ(diag::function_name(c.demangled), c.name) << c.demangled;
}
