/*
 * Checks a queue with copyable senders and one receiver: copies of a sender feed the same queue,
 * values come out in sending order, and a send returns false once the receiving end has gone. The
 * first tests poll with try_receive on one thread, the next drains four producer threads, and the
 * ChannelWait tests cover receives with a time limit. Nothing received shows as an empty optional.
 */
#include "kestrova_core/channel.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using kestrova_core::channel;

TEST(Channel, DeliversInSendingOrderAndNeverBlocksWhenEmpty) {
  auto [sender, receiver] = channel<int>();
  auto second = sender;
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_TRUE(sender.send(1));
  EXPECT_TRUE(second.send(2));
  EXPECT_TRUE(sender.send(3));
  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_EQ(receiver.try_receive(), 2);
  EXPECT_EQ(receiver.try_receive(), 3);
  EXPECT_FALSE(receiver.try_receive());
}

TEST(Channel, SendsAfterTheReceiverIsGoneAreRefused) {
  auto [sender, receiver] = channel<int>();
  sender.send(1);
  {
    // The live end moves into a local that dies at the brace, so the send below is refused
    // although the moved-from receiver is still in scope.
    auto gone = std::move(receiver);
  }
  EXPECT_FALSE(sender.send(2));
}

TEST(Channel, ReplacingTheReceiverClosesTheOldChannel) {
  auto [old_sender, receiver] = channel<int>();
  auto [new_sender, replacement] = channel<int>();
  // Move assignment has to let go of the first channel, or old_sender would go on filling a queue
  // that nobody can read.
  receiver = std::move(replacement);
  EXPECT_FALSE(old_sender.send(1));
  EXPECT_TRUE(new_sender.send(2));
  EXPECT_EQ(receiver.try_receive(), 2);
}

TEST(Channel, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto [sender, receiver] = channel<std::pair<int, int>>();
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, s = sender]() mutable {
      for (int i = 0; i < kEach; ++i) s.send({p, i});
    });
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kEach) {
    if (auto item = receiver.try_receive()) {
      // Producers may interleave freely; next[p] holds the number due from producer p, so a gap, a
      // repeat or a swap within one producer fails here.
      ASSERT_EQ(item->second, next[item->first]) << "producer " << item->first;
      ++next[item->first];
      ++received;
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_FALSE(receiver.try_receive());
}

using namespace std::chrono_literals;

TEST(ChannelWait, ReturnsAValueSentWhileWaiting) {
  auto [sender, receiver] = channel<int>();
  std::jthread producer([s = sender]() mutable { s.send(7); });
  // Bounded generously: the value arrives long before.
  EXPECT_EQ(receiver.receive_for(60s), 7);
}

TEST(ChannelWait, TakesWhatIsAlreadyWaitingWithoutWaiting) {
  auto [sender, receiver] = channel<int>();
  sender.send(1);
  sender.send(2);
  EXPECT_EQ(receiver.receive_for(0s), 1);
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now()), 2);
}

TEST(ChannelWait, EndsEmptyAtTheDeadline) {
  auto [sender, receiver] = channel<int>();
  EXPECT_EQ(receiver.receive_for(1ms), std::nullopt);
  // Limits already past end the wait empty too, down to the smallest time_point, from which
  // subtracting the current time could overflow.
  EXPECT_EQ(receiver.receive_for(-5s), std::nullopt);
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::time_point::min()), std::nullopt);
}
