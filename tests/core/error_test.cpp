/*
 * Carries an error through two functions and checks how its layers are kept and printed. read_seq
 * fails with a root message, open_outbox wraps it, and with_context adds the outermost layer.
 * chain() lists them root first, while to_string() prints them outermost first. A root can also be
 * a typed object, which root_as finds again beneath added context.
 */
#include "kestrova_core/error.hpp"

#include <gtest/gtest.h>

using kestrova_core::Error;
using kestrova_core::ErrorRoot;
using kestrova_core::Result;

namespace {

struct Refused : ErrorRoot {
  int status = 409;
  std::string message() const override { return "refused"; }
};

Result<int> read_seq(bool ok) {
  if (!ok) return kestrova_core::fail("disk full");
  return 7;
}

Result<int> open_outbox(bool ok) {
  auto seq = read_seq(ok);
  if (!seq) return kestrova_core::fail(std::move(seq).error(), "opening the outbox");
  return *seq + 1;
}

}  // namespace

TEST(Error, ContextsStackOutwardsAndJoinFromTheOutside) {
  auto r = kestrova_core::with_context(open_outbox(false), "starting the agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"disk full", "opening the outbox", "starting the agent"}));
  EXPECT_EQ(r.error().message(), "starting the agent");
  EXPECT_EQ(r.error().to_string(), "starting the agent: opening the outbox: disk full");
  // Success passes through unchanged: 7 from read_seq plus 1 is 8, and the context text goes
  // unused.
  EXPECT_EQ(*kestrova_core::with_context(open_outbox(true), "unused"), 8);

  // Empty layers keep their separators.
  EXPECT_EQ(Error("root").context("").to_string(), ": root");
  EXPECT_EQ(Error("").context("outer").to_string(), "outer: ");
  EXPECT_EQ(Error("root").context("").context("outer").to_string(), "outer: : root");
  EXPECT_EQ(Error("").to_string(), "");
}

TEST(Error, TypedRootIsFoundUnderAnyContext) {
  Error e(std::make_shared<Refused>());
  e.context("command failed");
  ASSERT_NE(e.root_as<Refused>(), nullptr);
  EXPECT_EQ(e.root_as<Refused>()->status, 409);
  EXPECT_EQ(e.to_string(), "command failed: refused");
  // A root made from plain text is no Refused, so the lookup gives null.
  EXPECT_EQ(Error("plain").root_as<Refused>(), nullptr);
}
