// Live reports: small reports of the current listening level and posture, posted to the
// service while headphones are connected, at the pace the service asks for.
//
// Each sampling pass calls `send_live`, which decides from what changed since the last report
// and from the service's demand (`monitor::live_demand`) whether a report is due, and hands it
// to the one report thread (started with the first report and kept for the rest of the
// process), so the monitor thread never waits for the network. At most one report is in
// flight.
#pragma once

#include <optional>

#include "kestrova_core/json.hpp"
#include "kestrova_app/monitor/loop.hpp"

namespace kestrova_app::monitor {

inline constexpr double kChangeInterval = 1.0;     // s after a change
inline constexpr double kSteadyInterval = 5.0;     // s without change
inline constexpr double kDemandEndedInterval = 30.0;  // s once a demand was seen, none active
inline constexpr double kLevelChange = 1.0;        // dB that count as a change
inline constexpr std::string_view kLivePath = "/telemetry/public/1.0/live";

// What a report says now.
struct LiveValues {
  bool connected = false;
  bool listening = false;
  std::optional<Level> estimate;
  std::optional<kestrova_core::posture::SegmentState> posture_code;
};

// The report values of the period's current output and tracker.
LiveValues live_values(const SamplingState& state);

// Whether a report is due at uptime `now`, given the last report and the demand.
bool live_due(const std::optional<LastReport>& last, const LiveValues& values,
              const LiveDemand& demand, double now);

// The request body of a report.
kestrova_core::json::Value live_body(const SamplingState& state, const LiveValues& values);

// The live-report step of a sampling pass; does nothing while a report is in flight.
void send_live(SamplingState& state);

// Applies a live report's reply (the `demand` object of its content, if any) for the
// generation the report was sent with.
void apply_live_reply(const kestrova_core::json::Value& content, std::uint64_t generation);

}  // namespace kestrova_app::monitor
