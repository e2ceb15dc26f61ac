/*
 * Checks how the log facade turns values into fields, reads level names and avoids work for
 * unwanted events. Floats are stored as text, integers and booleans by kind, and the macros
 * evaluate their arguments only when an installed subscriber admits the level.
 */
#include "kestrova_core/log.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace klog = kestrova_core::log;

TEST(LogFacade, FloatFieldsRenderAsDebugText) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Plain digits serve from 0.0001 up to below 1e16 and an exponent outside that range, as 1e15
  // and 1e16 show. Whole numbers keep ".0", and negative zero keeps its sign.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {-1e300, "-1e300"},
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(klog::float_text(c.value), c.text) << c.text;
    // A field built from a double must carry the same text as float_text().
    EXPECT_EQ(std::get<std::string>(klog::Field("x", c.value).value), c.text);
  }
  // Integers and booleans keep their kinds; a float given as float widens first.
  EXPECT_EQ(std::get<std::int64_t>(klog::Field("n", -3).value), -3);
  EXPECT_EQ(std::get<std::uint64_t>(klog::Field("n", 7u).value), 7u);
  EXPECT_EQ(std::get<bool>(klog::Field("b", true).value), true);
  EXPECT_EQ(std::get<std::string>(klog::Field("f", 0.5f).value), "0.5");
}

TEST(LogFacade, ParsesLevelNamesInAnyCase) {
  EXPECT_EQ(klog::parse_level("debug"), klog::Level::debug);
  EXPECT_EQ(klog::parse_level("WARN"), klog::Level::warn);
  EXPECT_EQ(klog::parse_level("Trace"), klog::Level::trace);
  // Case is ignored, but a longer spelling of a level is not accepted.
  EXPECT_EQ(klog::parse_level("warning"), std::nullopt);
  EXPECT_EQ(klog::parse_level(""), std::nullopt);
}

namespace {

// Admits info and above for every target and counts what arrives.
struct CountingSubscriber : klog::Subscriber {
  // Relies on the order of Level, where warn and error stand above info, and debug and trace below
  // it.
  bool enabled(klog::Level level, std::string_view) const override { return level >= klog::Level::info; }
  klog::Level max_level() const override { return klog::Level::info; }
  void on_event(const klog::Event& event) override {
    ++events;
    fields += event.fields.size();
  }
  int events = 0;
  std::size_t fields = 0;
};

// Counts how often a field value is computed, which shows whether a macro evaluated its arguments.
int evaluations = 0;
int counted_value() { return ++evaluations; }

}  // namespace

// Only the info event computes its value: the warning comes before a subscriber exists and the
// debug event is below the filter, so evaluations ends at 1. Info brings two fields and error
// none, giving two events and two fields. Exit codes 10, 11 and 12 tell apart a refused first
// install, an accepted second one and wrong counts.
TEST(LogFacadeDeathTest, EventsBelowTheFilterBuildNothing) {
  // The subscriber slot is process-wide and taken once, so this runs in a fresh process.
  EXPECT_EXIT(
      {
        KLOG_WARN("kestrova_core::test", "before install", {"n", counted_value()});
        static CountingSubscriber counting;
        if (!klog::set_subscriber(&counting)) std::_Exit(10);
        if (klog::set_subscriber(&counting)) std::_Exit(11);
        KLOG_DEBUG("kestrova_core::test", "below", {"n", counted_value()});
        KLOG_TRACE("kestrova_core::test", "below");
        KLOG_INFO("kestrova_core::test", "passes", {"n", counted_value()}, {"m", "x"});
        KLOG_ERROR("kestrova_core::test", "passes");
        std::_Exit(evaluations == 1 && counting.events == 2 && counting.fields == 2 ? 0 : 12);
      },
      testing::ExitedWithCode(0), "");
}
