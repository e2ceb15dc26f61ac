#include "kestrova_core/posture/grading.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using kestrova_core::posture::Grade;
using kestrova_core::posture::grade_sample;
using kestrova_core::posture::grade_text;
using kestrova_core::posture::Machine;
using kestrova_core::posture::MachineState;
using kestrova_core::posture::Score;
using kestrova_core::posture::state_text;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Grading, GradeOfPitchAndRoll) {
  struct Case {
    double pitch, roll;
    Grade grade;
  };
  const Case cases[] = {
      {7, 11, Grade::excellent},
      {7.01, 11, Grade::good},
      {7, 11.25, Grade::good},
      {12, 0, Grade::good},
      {12, 15, Grade::leaning},  // roll 15 is not below 15, and not above it either
      {10, 15, Grade::leaning},
      {20, 0, Grade::leaning},
      {20.01, 0, Grade::slouch},
      {10, 16, Grade::tilted},
      {17, 16, Grade::leaning},    // 16 < 17
      {16, 16, Grade::tilted},     // 16 >= 16
      {-5, -16, Grade::tilted},    // the least pitch that counts is 8
      {-40, 0, Grade::excellent},  // leaning back never worsens the grade
      {-40, 20, Grade::leaning},   // |pitch| 40 outweighs roll 20, and -40 <= 20
      // A pitch that is not a number: a slouch, unless the roll alone is a clear tilt.
      {kNaN, 0, Grade::slouch},
      {kNaN, 14, Grade::slouch},
      {kNaN, 20, Grade::tilted},
      // A roll that is not a number is neither a tilt nor small: the pitch decides.
      {5, kNaN, Grade::leaning},
      {25, kNaN, Grade::slouch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grade_sample(c.pitch, c.roll), c.grade) << c.pitch << " " << c.roll;
  }
}

TEST(Grading, TextsOfGradesAndStates) {
  EXPECT_EQ(grade_text(Grade::excellent), "excellent");
  EXPECT_EQ(grade_text(Grade::good), "good");
  EXPECT_EQ(grade_text(Grade::leaning), "leaning");
  EXPECT_EQ(grade_text(Grade::slouch), "slouch");
  EXPECT_EQ(grade_text(Grade::tilted), "tilted");
  EXPECT_EQ(grade_text(Grade::none), "unknown");
  EXPECT_EQ(grade_text(static_cast<Grade>(9)), "unknown");
  EXPECT_EQ(state_text(MachineState::ok), "ok");
  EXPECT_EQ(state_text(MachineState::slouching), "ok");
  EXPECT_EQ(state_text(MachineState::slump), "slump");
  EXPECT_EQ(state_text(MachineState::tilt), "tilt");
  EXPECT_EQ(state_text(MachineState::unmeasurable), "unmeasurable");
}

TEST(Score, WindowedAndWholeScoresOfTheSameGrades) {
  Score windowed{.window = 30, .steps = {}, .weighted = 0, .total = 0};
  Score whole;
  double t = 0;
  for (int i = 0; i < 20; ++i) {
    t += 0.5;
    windowed.add(Grade::excellent, 0.5, t);
    whole.add(Grade::excellent, 0.5, t);
  }
  EXPECT_EQ(windowed.value(), 100);
  for (int i = 0; i < 80; ++i) {
    t += 0.5;
    windowed.add(Grade::slouch, 0.5, t);
    whole.add(Grade::slouch, 0.5, t);
  }
  ASSERT_TRUE(windowed.value());
  EXPECT_NEAR(*windowed.value(), 20, 1e-9);
  // The step exactly 30 s old is still inside the window.
  EXPECT_NEAR(windowed.total, 30.5, 1e-9);
  ASSERT_TRUE(whole.value());
  EXPECT_NEAR(*whole.value(), (10 * 100 + 40 * 20) / 50.0, 1e-9);
  EXPECT_EQ(whole.steps.size(), 0u);
}

TEST(Score, SkipsGapsRepeatsAndNoneAndNeedsHalfASecond) {
  struct Case {
    Grade grade;
    double duration;
    bool counted;
  };
  const Case cases[] = {
      {Grade::good, 2.2, false},   {Grade::good, 0, false}, {Grade::good, -1, false},
      {Grade::good, kNaN, false},  {Grade::none, 1, false}, {Grade::good, 2.1875, true},
      {Grade::tilted, 1e-9, true},
  };
  for (const Case& c : cases) {
    Score score;
    score.add(c.grade, c.duration, 10);
    EXPECT_EQ(score.total > 0, c.counted) << grade_text(c.grade) << " " << c.duration;
  }

  Score score;
  score.add(Grade::good, 0.5, 1);
  EXPECT_FALSE(score.value());  // exactly half a second is not enough
  score.add(Grade::leaning, 0.0625, 1.0625);
  ASSERT_TRUE(score.value());
  EXPECT_NEAR(*score.value(), (0.5 * 82 + 0.0625 * 55) / 0.5625, 1e-9);
  score.clear();
  EXPECT_FALSE(score.value());
  EXPECT_EQ(score.weighted, 0);
}

// Drives a machine with one processed sample every 0.125 s.
struct Drive {
  Machine machine;
  double t = 100;

  // Feeds samples of one pose for `seconds` and returns how many reminders came.
  int hold(double seconds, double pitch, double roll = 0, bool measurable = true) {
    int reminders = 0;
    for (double end = t + seconds; t < end; t += 0.125)
      reminders += machine.update(measurable, pitch, roll, t) ? 1 : 0;
    return reminders;
  }
  bool step(double pitch, double roll = 0, bool measurable = true) {
    const bool reminder = machine.update(measurable, pitch, roll, t);
    t += 0.125;
    return reminder;
  }
};

TEST(Machine, GradeChangesAfterTenSamplesOfTheNewGrade) {
  Drive d;
  d.step(0);  // from none, the first grade is taken at once
  EXPECT_EQ(d.machine.grade, Grade::excellent);
  for (int i = 0; i < 9; ++i) d.step(15);
  EXPECT_EQ(d.machine.grade, Grade::excellent);
  EXPECT_EQ(d.machine.candidate_count, 9u);
  d.step(30);  // a third grade restarts the count
  EXPECT_EQ(d.machine.candidate, Grade::slouch);
  EXPECT_EQ(d.machine.candidate_count, 1u);
  for (int i = 0; i < 8; ++i) d.step(30);
  EXPECT_EQ(d.machine.grade, Grade::excellent);
  d.step(30);
  EXPECT_EQ(d.machine.grade, Grade::slouch);
  EXPECT_EQ(d.machine.candidate, Grade::none);
  EXPECT_EQ(d.machine.candidate_count, 0u);
  // The slouch grade and a pitch of 12 or more start the timing.
  EXPECT_EQ(d.machine.state, MachineState::slouching);
}

TEST(Machine, SlumpAlertAsksForOneReminderAndEndsAfterFiveSecondsUpright) {
  Drive d;
  d.hold(2, 0);
  d.step(25);
  for (int i = 0; i < 8; ++i) d.step(25);
  const double slouch_start = d.t;
  EXPECT_FALSE(d.step(25));
  ASSERT_EQ(d.machine.state, MachineState::slouching);
  EXPECT_EQ(d.machine.slouch_since, slouch_start);

  // 60 s of pitch at or above 12 (12 itself counts) make the alert.
  d.hold(60 - 0.125, 12);
  EXPECT_EQ(d.machine.state, MachineState::slouching);
  d.step(12);
  ASSERT_EQ(d.machine.state, MachineState::slump);
  EXPECT_EQ(d.machine.alert_since, slouch_start + 60);

  // The reminder comes at 30 s into the alert, once.
  EXPECT_EQ(d.hold(30 - 0.125, 20), 0);
  EXPECT_TRUE(d.step(20));
  EXPECT_EQ(d.hold(20, 20), 0);

  // An interrupted recovery starts its five seconds over.
  d.hold(4, 5);
  d.step(20);
  EXPECT_FALSE(d.machine.recovery_since);
  d.hold(5, 5);
  EXPECT_EQ(d.machine.state, MachineState::slump);
  d.step(5);
  EXPECT_EQ(d.machine.state, MachineState::ok);

  // A new alert asks again.
  int reminders = d.hold(1.25, 25);
  ASSERT_EQ(d.machine.state, MachineState::slouching);
  reminders += d.hold(95, 25);
  EXPECT_EQ(reminders, 1);
}

TEST(Machine, ReminderWaitsForTheHeadToBeForwardAgain) {
  Drive d;
  d.hold(62, 25);
  ASSERT_EQ(d.machine.state, MachineState::slump);
  // At 30 s into the alert the head is up (recovering); it goes forward again at 33 s.
  d.hold(*d.machine.alert_since + 29 - d.t, 25);
  EXPECT_EQ(d.hold(4, 8), 0);
  EXPECT_EQ(d.machine.state, MachineState::slump);
  EXPECT_TRUE(d.step(25));
}

TEST(Machine, DebouncedSlouchWithPitchBackUnderTwelveDoesNotStartTheTimer) {
  Drive d;
  d.hold(2, 25);
  ASSERT_EQ(d.machine.state, MachineState::slouching);
  d.step(11);  // back to ok; the grade is still slouch for a while
  EXPECT_EQ(d.machine.state, MachineState::ok);
  for (int i = 0; i < 8; ++i) {
    d.step(11);
    EXPECT_EQ(d.machine.grade, Grade::slouch);
    EXPECT_EQ(d.machine.state, MachineState::ok);
  }
}

TEST(Machine, UnmeasurableDropsTheAlertAndResumesAfterThreeSeconds) {
  Drive d;
  d.hold(62.25, 25);
  ASSERT_EQ(d.machine.state, MachineState::slump);
  EXPECT_FALSE(d.step(25, 0, false));
  EXPECT_EQ(d.machine.state, MachineState::unmeasurable);
  EXPECT_EQ(d.machine.grade, Grade::none);
  EXPECT_FALSE(d.machine.last_time);
  const double resume = d.t;
  // Unmeasurable samples do not score.
  const double total = d.machine.score.total;
  d.hold(1, 25, 0, false);
  EXPECT_EQ(d.machine.score.total, total);

  d.hold(3, 25);
  EXPECT_EQ(d.machine.state, MachineState::unmeasurable);
  EXPECT_EQ(d.machine.grade, Grade::slouch);  // taken at once after none
  d.step(25);
  EXPECT_EQ(d.machine.state, MachineState::ok);
  EXPECT_EQ(d.machine.resume_since, resume + 1);
}

TEST(Machine, SustainedTiltBecomesAnAlertWithoutAReminder) {
  Drive d;
  d.hold(2, 0);
  d.hold(1.25, 2, 20);
  ASSERT_EQ(d.machine.grade, Grade::tilted);
  ASSERT_TRUE(d.machine.tilt_since);
  const double since = *d.machine.tilt_since;
  EXPECT_EQ(d.hold(since + 90 - d.t, 2, 20), 0);
  EXPECT_EQ(d.machine.state, MachineState::ok);
  EXPECT_FALSE(d.step(2, 20));
  EXPECT_EQ(d.machine.state, MachineState::tilt);
  EXPECT_EQ(d.hold(60, 2, 20), 0);
  // Recovery needs |roll| under 10 for 5 s; the grade does not matter.
  d.hold(5, 2, 9.9);
  EXPECT_EQ(d.machine.state, MachineState::tilt);
  d.step(2, 9.9);
  EXPECT_EQ(d.machine.state, MachineState::ok);
  EXPECT_FALSE(d.machine.tilt_since);
}

TEST(Machine, ScoreCoversTheLastThirtySecondsOfMeasurableTime) {
  Drive d;
  d.hold(10, 0);
  ASSERT_TRUE(d.machine.score.value());
  EXPECT_EQ(*d.machine.score.value(), 100);
  d.hold(40, 25);
  // Ten samples of debounce still count as excellent; they have left the window by now.
  ASSERT_TRUE(d.machine.score.value());
  EXPECT_NEAR(*d.machine.score.value(), 20, 1e-9);
}

}  // namespace
