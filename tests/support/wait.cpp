/*
 * Both waits set one steady-clock deadline and test the condition before the time, so a condition
 * that already holds succeeds even with a zero wait.
 */
#include "support/wait.hpp"

#include <glib.h>

#include <thread>

namespace kestrova_test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool serve_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Dispatches until nothing is ready; false keeps it from blocking, which could outlast the
    // deadline.
    while (g_main_context_iteration(nullptr, false)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kestrova_test
