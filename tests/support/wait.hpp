// Waiting on a condition in tests, never for a fixed time: the condition is checked every
// moment until it holds or a generous bound passes.
#pragma once

#include <chrono>
#include <functional>

namespace kestrova_test {

// Whether `done` holds within `wait`, checked every 50 ms.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait);

// The same while this thread's default main context runs, for objects that answer from it
// (an item exported on a bus, a watcher of a bus).
bool serve_until(const std::function<bool()>& done, std::chrono::milliseconds wait);

}  // namespace kestrova_test
