/*
 * Checks that a panic reaches the hook with its message and place, that guard_thread then returns
 * false, and that a panic raised inside the hook aborts the process.
 */
#include "kestrova_core/panic.hpp"

#include <signal.h>

#include <gtest/gtest.h>

using kestrova_core::PanicInfo;

TEST(PanicDeathTest, TheDefaultHookWritesThePlaceAndMessage) {
  // The child process exits with 0 only if guard_thread returned false; the pattern is matched
  // against its stderr.
  EXPECT_EXIT(
      {
        const bool finished = kestrova_core::guard_thread([] { kestrova_core::panic("engine::init runs in setup"); });
        std::_Exit(finished ? 1 : 0);
      },
      testing::ExitedWithCode(0), "panicked at .*panic_test.cpp:[0-9]+:\nengine::init runs in setup\n");
}

TEST(Panic, HookSeesThePanicBeforeTheThreadUnwinds) {
  std::string seen;
  std::uint32_t line = 0;
  auto previous = kestrova_core::set_panic_hook([&](const PanicInfo& info) {
    seen = std::string(info.message) + " in " + std::string(info.file);
    line = info.line;
    EXPECT_TRUE(kestrova_core::panicking());
  });
  // Must stay directly above the panic call, since the + 1 counts on that.
  const std::uint32_t expected_line = __LINE__ + 1;
  const bool finished = kestrova_core::guard_thread([] { kestrova_core::panic("boom"); });
  // The hook holds references to seen and line, so it must be replaced before they go out of
  // scope.
  kestrova_core::set_panic_hook(std::move(previous));
  EXPECT_FALSE(finished);
  EXPECT_TRUE(seen.starts_with("boom in ")) << seen;
  EXPECT_TRUE(seen.ends_with("panic_test.cpp")) << seen;
  EXPECT_EQ(line, expected_line);
  EXPECT_FALSE(kestrova_core::panicking());
  EXPECT_TRUE(kestrova_core::guard_thread([] {}));
}

TEST(PanicDeathTest, APanicInsideTheHookAbortsWithAFixedLine) {
  // The hook is set in the child process only, so it needs no restoring.
  EXPECT_EXIT(
      {
        kestrova_core::set_panic_hook([](const PanicInfo&) { kestrova_core::panic("again"); });
        kestrova_core::panic("first");
      },
      testing::KilledBySignal(SIGABRT), "kestrova: panicked while handling a panic, aborting");
}
