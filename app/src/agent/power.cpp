#include "kestrova_app/agent/power.hpp"

#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "kestrova_app/agent/agent.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/panic.hpp"

namespace kestrova_app::agent {

namespace json = kestrova_core::json;

namespace {

constexpr std::string_view kAwayPath = "/device/public/1.0/away";

}  // namespace

void goodbye(std::string_view why, std::chrono::milliseconds wait) {
  if (!installed()) return;
  if (!service().paired()) return;
  auto outcome = std::make_shared<std::promise<Reply>>();
  std::future<Reply> answer = outcome->get_future();
  try {
    // Detached: a call still running after the wait goes on and its answer is dropped.
    std::thread([outcome] {
      kestrova_core::guard_thread([&] { outcome->set_value(service().call(kAwayPath, json::Value::object())); });
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no goodbye: the same as no answer.
  }
  if (answer.wait_for(wait) == std::future_status::ready) {
    try {
      Reply reply = answer.get();
      if (reply) {
        KLOG_INFO(kTarget, "said goodbye", {"why", why});
      } else {
        KLOG_WARN(kTarget, "goodbye failed", {"why", why}, {"error", reply.error().display()});
      }
      return;
    } catch (const std::future_error&) {
      // The thread ended without answering.
    }
  }
  KLOG_WARN(kTarget, "goodbye not answered in time", {"why", why});
}

void on_wake() {
  if (!installed()) return;
  if (!service().paired()) return;
  queue(Refresh{true});
  queue(Upload{true});
}

}  // namespace kestrova_app::agent
