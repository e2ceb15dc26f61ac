/*
 * Grades pitch and roll, keeps a time-weighted score of the grades and runs a state machine that
 * decides when to nudge. Machine::update takes each measurable sample through all of it: it
 * debounces the grade, credits the time since the previous sample to the score, then moves the
 * state. Transitions mix the debounced grade with raw angles, so a single sample can end a slouch
 * while the grade still lags.
 */
#include "kestrova_core/posture/grading.hpp"

#include <algorithm>
#include <cmath>

#include "kestrova_core/posture/math.hpp"

namespace kestrova_core::posture {
namespace {

// Grading thresholds, degrees.
constexpr double kTiltRoll = 15;
constexpr double kTiltLeastPitch = 8;
constexpr double kExcellentPitch = 7;
constexpr double kExcellentRoll = 11.25;
constexpr double kGoodPitch = 12;
constexpr double kGoodRoll = 15;
constexpr double kLeaningPitch = 20;

constexpr double kMaxScore = 100;

double weight(Grade grade) {
  switch (grade) {
    case Grade::excellent: return 100;
    case Grade::good: return 82;
    case Grade::leaning: return 55;
    case Grade::slouch: return 20;
    case Grade::tilted: return 60;
    case Grade::none: break;
  }
  return 0;
}

// Starts a timer at t when it is not running and answers how long it has run.
double run_timer(std::optional<double>& since, double t) {
  if (!since) since = t;
  return t - *since;
}

// Runs a recovery timer; once it has run `needed` seconds the machine is back to ok with the
// tilt timing forgotten.
void recover(Machine& m, std::optional<double>& timer, double needed, double t) {
  // The timer keeps running after success, so entering slump or tilt must clear recovery_since; a
  // stale start could end the new state at once.
  if (run_timer(timer, t) >= needed) {
    m.state = MachineState::ok;
    m.tilt_since.reset();
  }
}

}  // namespace

std::string_view grade_text(Grade grade) {
  switch (grade) {
    case Grade::excellent: return "excellent";
    case Grade::good: return "good";
    case Grade::leaning: return "leaning";
    case Grade::slouch: return "slouch";
    case Grade::tilted: return "tilted";
    case Grade::none: break;
  }
  return "unknown";
}

Grade grade_sample(double pitch, double roll) {
  const double a = std::fabs(roll);
  // `larger`, unlike std::max, passes over a NaN pitch: a clear sideways tilt stays a tilt.
  if (a > kTiltRoll && a >= math::larger(std::fabs(pitch), kTiltLeastPitch)) return Grade::tilted;
  // Pitch keeps its sign, so a negative one never lowers the grade here. Roll 15 with pitch 5 is
  // neither tilted nor good and gives leaning.
  if (pitch <= kExcellentPitch && a < kExcellentRoll) return Grade::excellent;
  if (pitch <= kGoodPitch && a < kGoodRoll) return Grade::good;
  if (pitch <= kLeaningPitch) return Grade::leaning;
  return Grade::slouch;
}

void Score::add(Grade grade, double duration, double time) {
  if (grade == Grade::none) return;
  // The negated range also drops a NaN duration, which would otherwise stay in the sums.
  if (!(duration > 0 && duration < kLongestStep)) return;
  const double w = weight(grade);
  weighted += w * duration;
  total += duration;
  if (!window) return;
  steps.push_back({time, w, duration});
  // The newest step has age zero, so with a non-negative window the queue cannot run empty here.
  while (time - steps.front().time > *window) {
    weighted -= steps.front().weight * steps.front().duration;
    total -= steps.front().duration;
    steps.pop_front();
  }
}

std::optional<double> Score::value() const {
  if (!(total > kLeastTotal)) return std::nullopt;
  // For example, 2 s excellent and 1 s slouch give (200 + 20) / 3, about 73.3. The clamp absorbs
  // rounding left by the subtractions in add.
  return std::clamp(weighted / total, 0.0, kMaxScore);
}

void Score::clear() {
  steps.clear();
  weighted = 0;
  total = 0;
}

std::string_view state_text(MachineState state) {
  switch (state) {
    case MachineState::ok:
    case MachineState::slouching: return "ok";
    case MachineState::slump: return "slump";
    case MachineState::tilt: return "tilt";
    case MachineState::unmeasurable: return "unmeasurable";
  }
  return "ok";
}

bool Machine::update(bool measurable, double pitch, double roll, double t) {
  if (!measurable) {
    // Forgetting the last time keeps the unmeasurable gap out of the score.
    last_time.reset();
    resume_since.reset();
    state = MachineState::unmeasurable;
    grade = Grade::none;
    candidate = Grade::none;
    candidate_count = 0;
    return false;
  }

  const Grade g = grade_sample(pitch, roll);
  if (grade == Grade::none || grade == g) {
    grade = g;
    candidate = Grade::none;
    candidate_count = 0;
  } else if (g == candidate) {
    // A new grade must come kDebounce times in a row; the current grade returning, or a third one,
    // breaks the run.
    if (++candidate_count >= kDebounce) {
      grade = g;
      candidate = Grade::none;
      candidate_count = 0;
    }
  } else {
    candidate = g;
    candidate_count = 1;
  }

  if (last_time) score.add(grade, t - *last_time, t);
  last_time = t;

  switch (state) {
    case MachineState::ok:
      if (grade == Grade::slouch && pitch >= kSlouchPitch) {
        state = MachineState::slouching;
        slouch_since = t;
        tilt_since.reset();
      } else if (grade == Grade::tilted) {
        if (run_timer(tilt_since, t) >= kTiltAfter) {
          state = MachineState::tilt;
          recovery_since.reset();
        }
      } else {
        tilt_since.reset();
      }
      break;
    case MachineState::slouching:
      if (pitch < kSlouchPitch) {
        state = MachineState::ok;
      } else if (t - slouch_since >= kSlumpAfter) {
        state = MachineState::slump;
        recovery_since.reset();
        alert_since = t;
        nudged = false;
      }
      break;
    case MachineState::slump:
      if (pitch < kSlouchPitch) recover(*this, recovery_since, kRecoveryTime, t);
      if (pitch >= kSlouchPitch) {
        recovery_since.reset();
        // Timed from entry into the slump, so a brief recovery does not restart the wait; nudged
        // allows one per slump.
        if (!nudged && alert_since && t - *alert_since >= kNudgeAfter) {
          nudged = true;
          return true;
        }
      }
      break;
    case MachineState::tilt:
      if (std::fabs(roll) < kTiltRecoveryRoll) {
        recover(*this, recovery_since, kRecoveryTime, t);
      } else {
        recovery_since.reset();
      }
      break;
    case MachineState::unmeasurable:
      // Each unmeasurable sample clears resume_since, so only an unbroken measurable run of
      // kResumeTime leads back to ok.
      recover(*this, resume_since, kResumeTime, t);
      break;
  }
  return false;
}

}  // namespace kestrova_core::posture
