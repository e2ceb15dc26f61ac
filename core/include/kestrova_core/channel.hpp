// An unbounded multi-producer, single-consumer channel between threads.
//
// `channel<T>()` makes a connected pair. Senders are cheap to copy and may live on any
// thread; sending never blocks. The receiver takes what is waiting without blocking. Once the
// receiver is gone, sends are refused and their values dropped, so a producer never has to
// know whether anyone still listens. A receiver may also wait for the next value until a
// deadline on the steady (uptime) clock:
//
//   auto [sender, receiver] = channel<HeadSample>();
//   std::jthread producer([s = std::move(sender)]() mutable { s.send(sample); });
//   while (auto sample = receiver.try_receive()) use(*sample);
//   auto job = jobs.receive_for(std::chrono::seconds(30));
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrova_core {

namespace channel_detail {

template <class T>
struct Shared {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<T> queue;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender {
 public:
  // Queues a value; false (and the value dropped) when the receiver is gone.
  bool send(T value) {
    std::lock_guard guard(shared_->lock);
    if (!shared_->receiver_alive) return false;
    shared_->queue.push_back(std::move(value));
    shared_->arrived.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The oldest waiting value, or nullopt when none waits. Never blocks.
  std::optional<T> try_receive() {
    std::lock_guard guard(shared_->lock);
    if (shared_->queue.empty()) return std::nullopt;
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return value;
  }

  // The oldest value, waiting for one until `deadline`; nullopt when none came by then.
  std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(shared_->lock);
    if (!shared_->arrived.wait_until(guard, deadline, [&] { return !shared_->queue.empty(); }))
      return std::nullopt;
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return value;
  }

  // The oldest value, waiting at most `wait` for one. A wait too long to represent on the
  // steady clock waits for as long as it can.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> wait) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const auto room = duration_cast<duration<double>>(steady_clock::time_point::max() - now);
    const auto asked = duration_cast<duration<double>>(wait);
    if (asked >= room) return receive_until(steady_clock::time_point::max());
    if (asked <= duration<double>::zero()) return try_receive();
    return receive_until(now + duration_cast<steady_clock::duration>(asked));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void close() {
    if (!shared_) return;
    std::lock_guard guard(shared_->lock);
    shared_->receiver_alive = false;
    shared_->queue.clear();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A new channel: its sending and its receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace kestrova_core
