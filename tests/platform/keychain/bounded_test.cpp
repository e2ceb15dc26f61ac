#include "kestrova_platform/keychain/bounded.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

namespace vault = kestrova_core::vault;
namespace keychain = kestrova_platform::keychain;

using std::chrono::milliseconds;

namespace {

// Far longer than any bound below: a wait this long means the caller did not walk away.
constexpr auto kPatience = std::chrono::seconds(60);

}  // namespace

TEST(KeychainBounded, AnswerInTimeIsPassedOn) {
  const auto read = keychain::bounded(milliseconds(60'000), [](std::stop_token) {
    return vault::KeychainRead{vault::kKeychainOk, std::string("a\0b", 3)};
  });
  EXPECT_EQ(read.status, vault::kKeychainOk);
  EXPECT_EQ(read.data, std::string("a\0b", 3));
}

TEST(KeychainBounded, CallThatIgnoresItsTokenIsWalkedAwayFrom) {
  // The call answers "ok" only once released, and the test releases it only after `bounded`
  // has returned: had `bounded` waited for it, it would answer "ok" after kPatience.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  const auto read = keychain::bounded(milliseconds(50), [release_seen = release->get_future().share(),
                                                          finished](std::stop_token) {
    const bool released = release_seen.wait_for(kPatience) == std::future_status::ready;
    finished->set_value();
    return vault::KeychainRead{released ? vault::kKeychainItemNotFound : vault::kKeychainOk, {}};
  });
  EXPECT_EQ(read.status, vault::kKeychainInteractionNotAllowed);
  EXPECT_TRUE(read.data.empty());
  release->set_value();
  EXPECT_EQ(finished->get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(KeychainBounded, CallPastItsBoundIsAskedToStop) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
  };
  auto seen = std::make_shared<Seen>();
  const auto read = keychain::bounded(milliseconds(50), [seen](std::stop_token stop) {
    std::unique_lock lock(seen->mutex);
    std::condition_variable_any waiting;
    waiting.wait_for(lock, stop, kPatience, [] { return false; });
    seen->stopped = stop.stop_requested();
    seen->changed.notify_all();
    return vault::KeychainRead{vault::kKeychainOk, {}};
  });
  EXPECT_EQ(read.status, vault::kKeychainInteractionNotAllowed);
  std::unique_lock lock(seen->mutex);
  EXPECT_TRUE(seen->changed.wait_for(lock, kPatience, [&] { return seen->stopped; }));
}
