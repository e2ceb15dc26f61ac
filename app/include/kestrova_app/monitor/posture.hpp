// Posture tracking in the monitor: the posture step of every sampling pass.
//
// For AirPods and other Bluetooth headphones the tracker starts the headphone motion updates
// (once motion access is granted, or when the page asks with `Allow`), feeds every sample into
// a `posture::Desk`, stores the reference frames that calibrations produce (locally under the
// headphones' frame key and for upload), asks the service for a frame stored earlier, queues
// closed posture segments as telemetry, turns due reminders into notifications and tells the
// service whether these headphones deliver motion at all. The page sees it through
// `posture_live`. Only the monitor thread touches a tracker.
//
//   PostureTracker tracker;
//   monitor::handle_command(tracker, Msg::Calibrate);
//   monitor::track_posture(tracker, heard);      // once per pass
//   json::Value shown = monitor::posture_live(tracker);
#pragma once

#include <optional>
#include <set>
#include <string>

#include "kestrova_core/channel.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/listen/route.hpp"
#include "kestrova_core/posture/desk.hpp"
#include "kestrova_core/posture/motion.hpp"
#include "kestrova_app/monitor/state.hpp"

namespace kestrova_app::monitor {

// Status texts shown to the page.
namespace status {
inline constexpr std::string_view kOff = "off";
inline constexpr std::string_view kPermission = "permission";
inline constexpr std::string_view kCapturing = "capturing";
inline constexpr std::string_view kNeedsCalibration = "needsCalibration";
inline constexpr std::string_view kTracking = "tracking";
}  // namespace status

// A gap in sensor time that ends the desk.
inline constexpr double kSampleGap = 8.0;
// A sample at most this old keeps tracking alive and proves posture support.
inline constexpr double kSampleFresh = 3.0;
// Whole seconds after motion started with access granted, without any sample, before posture
// support is reported false.
inline constexpr double kSupportWait = 13.0;

// The headphones being tracked.
struct HeadphoneIdentity {
  std::string frame_key;  // the output's uid, else its name
  std::optional<std::string> uid;
  std::optional<std::string> name;
  std::optional<std::string> model;
  bool airpods = false;
  double since = 0;  // uptime at which the identity was taken
};

struct PostureTracker {
  std::optional<kestrova_core::posture::Desk> desk;
  std::optional<kestrova_core::Receiver<kestrova_core::posture::HeadSample>> sample_receiver;
  std::optional<HeadphoneIdentity> headphones;
  std::optional<double> last_sample_at;  // uptime of the last sample received
  std::optional<kestrova_core::posture::motion::Motion> motion;
  std::string status;           // empty shows as "off"
  double last_sample_time = 0;  // sensor time of the last sample; 0 without one
  std::set<std::string> asked_frames;
  bool authorised = false;           // access was granted when motion last started
  std::optional<bool> supported;     // what the service was last told
  std::optional<double> motion_since;  // uptime at which motion started with access granted
};

// The posture step of a sampling pass for the current output.
void track_posture(PostureTracker& tracker, const kestrova_core::listen::Heard& heard);
// Applies `Allow` (start motion updates) and `Calibrate` (a new desk that calibrates first).
void handle_command(PostureTracker& tracker, Msg msg);
// The page's posture object: {band?, progress?, restless?, score?, state?, status}.
kestrova_core::json::Value posture_live(const PostureTracker& tracker);
// Ends tracking: the open desk is finished and motion updates stop; the motion object stays.
void stop_motion(PostureTracker& tracker);
// The telemetry line of a closed segment.
kestrova_core::json::Value posture_event(const kestrova_core::posture::Segment& segment);

// The code of the desk's state while it tracks ("tracking" with an open segment), else none.
std::optional<kestrova_core::posture::SegmentState> posture_code(const PostureTracker& tracker);
// The desk machine's 30-second score, rounded to a whole number, when it has one.
std::optional<std::int64_t> posture_score(const PostureTracker& tracker);

}  // namespace kestrova_app::monitor
