/*
 * Exchanges calibration data with the service: it seeds the current curve's offset, takes over a
 * stored upright pose, and sends a pending calibration. The functions make their service call
 * outside monitor::with_saved(), then enter it to apply the reply. The saved data can therefore
 * change during a call, and prior() and save_calibration() check that it still fits before
 * touching it.
 */
#include "kestrova_app/agent/calibration.hpp"

#include <algorithm>
#include <cmath>

#include "kestrova_app/agent/agent.hpp"
#include "kestrova_app/monitor/state.hpp"
#include "kestrova_core/posture/math.hpp"

namespace kestrova_app::agent {

namespace json = kestrova_core::json;

namespace {

constexpr std::string_view kPriorPath = "/calibration/public/1.0/prior";
constexpr std::string_view kListPath = "/posture/public/1.0/calibration/list";
constexpr std::string_view kSavePath = "/posture/public/1.0/calibration/save";

// Gives no value for a non-object, a missing key or a member that is not a number; an integer is
// converted to double.
std::optional<double> number_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

bool match_airpods_key(const json::Value& entry, std::string_view wanted) {
  if (!entry.is_object()) return false;
  auto airpods = entry.find("airpods");
  if (airpods == entry.end() || !airpods->is_object()) return false;
  auto key = airpods->find("key");
  return key != airpods->end() && key->is_string() && key->get_ref<const std::string&>() == wanted;
}

void prior(std::string_view model) {
  auto reply = service().call(kPriorPath, json::Value{{"model", std::string(model)}});
  if (!reply) return;
  auto offset = number_member(*reply, "offset");
  if (!offset) return;
  monitor::with_saved([&](monitor::Saved& saved) {
    auto& current = saved.curves.current;
    // The curve may have been replaced during the call, so the model is compared again. A curve
    // that is already seeded keeps its offset, whatever a later reply says.
    if (current && current->model == model && std::isfinite(*offset) && !current->seeded) {
      current->offset = std::clamp(*offset, -kPriorLimitDb, kPriorLimitDb);
      current->seeded = true;
    }
  });
  (void)monitor::save();
}

void calibration_list(std::string_view frame_key, std::string_view pair_key) {
  auto reply = service().call(kListPath, json::Value::object());
  if (!reply || !reply->is_array()) return;
  // The first entry with this key wins; later duplicates are not looked at.
  auto entry = std::find_if(reply->begin(), reply->end(),
                            [&](const json::Value& e) { return match_airpods_key(e, pair_key); });
  if (entry == reply->end()) return;
  auto upright = entry->find("upright");
  if (upright == entry->end()) return;
  auto x = number_member(*upright, "x"), y = number_member(*upright, "y"), z = number_member(*upright, "z");
  if (!x || !y || !z) return;
  const auto frame = kestrova_core::posture::math::GravityFrame::capture({*x, *y, *z});
  // try_emplace leaves a frame already stored under this key untouched, so the service's pose only
  // fills a gap.
  monitor::with_saved([&](monitor::Saved& saved) { saved.frames.try_emplace(std::string(frame_key), frame); });
  (void)monitor::save();
}

// Sends a copy of the pending calibration and keeps the original until the service has answered,
// so an unanswered call can be repeated later.
void save_calibration() {
  std::optional<json::Value> pending;
  monitor::with_saved([&](monitor::Saved& saved) { pending = saved.frame_pending; });
  if (!pending) return;
  auto reply = service().call(kSavePath, *pending);
  const auto clear_if_unchanged = [&] {
    monitor::with_saved([&](monitor::Saved& saved) {
      // A calibration made while the call ran differs from the one sent, so it stays pending for
      // the next call.
      if (saved.frame_pending && json::strict_equal(*saved.frame_pending, *pending))
        saved.frame_pending.reset();
    });
    (void)monitor::save();
  };
  if (reply) {
    clear_if_unchanged();
    return;
  }
  const engine::EngineError& error = reply.error();
  // Status 0 keeps the calibration pending and skips the error handler. A 404 would drop it and a
  // 503 would keep it, both going on to the handler.
  if (error.status == 0) return;
  if (error.status >= 400 && error.status <= 499) {
    // Refused for good: only the calibration that was sent is dropped.
    clear_if_unchanged();
  }
  (void)handle_engine_error(error);
}

}  // namespace kestrova_app::agent
