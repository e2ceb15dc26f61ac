/*
 * Checks which events a log filter lets through, given their level and target. One test runs a
 * table of events through the filter that program_filter derives from two levels, the other gives
 * a Filter overlapping directives of its own. Both also check max_level, the most verbose level
 * that some directive admits.
 */
#include "kestrova_app/logs/filter.hpp"

#include <gtest/gtest.h>

namespace logs = kestrova_app::logs;
using kestrova_core::log::Level;

TEST(Filter, ProgramTargetsLogFromDebugAndPackagesFromWarn) {
  const logs::Filter filter = logs::program_filter(Level::debug, Level::info);
  struct Case {
    Level level;
    const char* target;
    bool passes;
  };
  // "kestrova_" is shorter than the program's prefixes and so matches none of them; like
  // "hyper::client" it is left to the default.
  const Case cases[] = {
      {Level::debug, "kestrova_app::agent", true},
      {Level::debug, "kestrova_app", true},
      {Level::debug, "kestrova_core::outbox", true},
      {Level::debug, "window", true},
      {Level::debug, "kestrova_body", true},
      {Level::trace, "kestrova_app::agent", false},
      {Level::trace, "kestrova_body", false},
      {Level::trace, "window", false},
      {Level::info, "hyper::client", false},
      {Level::debug, "hyper::client", false},
      {Level::warn, "hyper::client", true},
      {Level::error, "", true},
      {Level::info, "", false},
      // A plain text prefix: no module boundary is needed.
      {Level::debug, "kestrova_application", true},
      {Level::debug, "kestrova_", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filter.passes(c.level, c.target), c.passes)
        << kestrova_core::log::level_name(c.level) << " " << c.target;
  EXPECT_EQ(filter.max_level(), Level::debug);
}

TEST(Filter, LongestMatchingTargetDecides) {
  // The longest prefix stands in the middle on purpose. "kestrova_app::agent::loop" begins with
  // all three, and taking the first (error) or the last (info) would refuse its trace event.
  const logs::Filter filter(Level::warn, {{"kestrova", Level::error},
                                          {"kestrova_app::agent", Level::trace},
                                          {"kestrova_app", Level::info}});
  EXPECT_TRUE(filter.passes(Level::trace, "kestrova_app::agent::loop"));
  EXPECT_FALSE(filter.passes(Level::debug, "kestrova_app::engine"));
  EXPECT_TRUE(filter.passes(Level::info, "kestrova_app::engine"));
  // The matching directive replaces the default even when it is stricter: error applies here, not
  // warn.
  EXPECT_FALSE(filter.passes(Level::warn, "kestrova_core"));
  EXPECT_EQ(filter.max_level(), Level::trace);
  // The body directive follows the file level, the program's the more verbose of the two.
  const logs::Filter quiet = logs::program_filter(Level::warn, Level::info);
  EXPECT_FALSE(quiet.passes(Level::info, "kestrova_body"));
  EXPECT_TRUE(quiet.passes(Level::info, "kestrova_app::x"));
}
