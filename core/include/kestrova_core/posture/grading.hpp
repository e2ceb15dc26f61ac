// Posture grades, the alert state machine and the time-weighted score.
//
// Each measurable sample's filtered pitch and roll get a `Grade`; `Machine::update` debounces
// the grade, times a sustained slouch into a slump alert (which asks for one reminder) and a
// sustained sideways tilt into a tilt alert, and marks the stretches that cannot be measured.
// A `Score` weights the grades by the time they lasted (0 to 100), over a sliding window or
// since it was last emptied. All times are sample times in seconds; all angles are degrees.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrova_core/posture/ring.hpp"

namespace kestrova_core::posture {

enum class Grade : std::uint8_t {
  none = 0,
  excellent = 1,
  good = 2,
  leaning = 3,
  slouch = 4,
  tilted = 5
};

// "excellent", "good", "leaning", "slouch", "tilted"; "unknown" for none and any other value.
std::string_view grade_text(Grade grade);

// The grade of one measurable sample. Leaning back (negative pitch) never worsens it; a pitch
// that is not a number grades as a slouch unless the roll makes it a tilt.
Grade grade_sample(double pitch, double roll);

// A time-weighted score of grades. Its value is defined once more than half a second of
// grades has been counted.
struct Score {
  static constexpr double kLongestStep = 2.2;  // s: longer steps are gaps, not posture
  static constexpr double kLeastTotal = 0.5;   // s

  struct Step {
    double time = 0;
    double weight = 0;
    double duration = 0;
    friend bool operator==(const Step&, const Step&) = default;
  };

  std::optional<double> window;  // s; without one the score covers every step
  Ring<Step> steps;              // kept only with a window
  double weighted = 0;           // sum of weight × duration
  double total = 0;              // sum of durations, s

  // Counts `grade` for `duration` seconds ending at `time`. A none grade, and a duration not
  // strictly between 0 and 2.2 s, count nothing. With a window, steps older than the window
  // leave the score.
  void add(Grade grade, double duration, double time);
  // weighted / total clamped to 0…100 when total > 0.5 s, else none.
  std::optional<double> value() const;
  // Forgets every step; the window stays.
  void clear();

  friend bool operator==(const Score&, const Score&) = default;
};

enum class MachineState : std::uint8_t {
  ok = 0,
  slouching = 1,
  slump = 2,
  tilt = 3,
  unmeasurable = 4
};

// "ok" (ok and slouching), "slump", "tilt", "unmeasurable".
std::string_view state_text(MachineState state);

struct Machine {
  static constexpr double kScoreWindow = 30;       // s
  static constexpr std::uint32_t kDebounce = 10;   // samples of a new grade before it is taken
  static constexpr double kSlouchPitch = 12;       // degrees
  static constexpr double kSlumpAfter = 60;        // s of slouching
  static constexpr double kNudgeAfter = 30;        // s into a slump alert
  static constexpr double kTiltAfter = 90;         // s of a tilted grade
  static constexpr double kTiltRecoveryRoll = 10;  // degrees
  static constexpr double kRecoveryTime = 5;       // s
  static constexpr double kResumeTime = 3;         // s

  Score score{.window = kScoreWindow, .steps = {}, .weighted = 0, .total = 0};
  std::optional<double> recovery_since;
  std::optional<double> tilt_since;
  std::optional<double> resume_since;
  std::optional<double> alert_since;
  std::optional<double> last_time;  // time of the previous measurable sample
  MachineState state = MachineState::ok;
  double slouch_since = 0;
  std::uint32_t candidate_count = 0;
  Grade grade = Grade::none;
  Grade candidate = Grade::none;
  bool nudged = false;

  // Feeds one processed sample. Returns true exactly when a posture reminder is due now: at
  // most once per slump alert, once the alert has lasted 30 s with the head still forward.
  bool update(bool measurable, double pitch, double roll, double time);

  friend bool operator==(const Machine&, const Machine&) = default;
};

}  // namespace kestrova_core::posture
