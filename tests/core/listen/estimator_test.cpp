/*
 * Checks how a volume setting becomes an estimated level and how each model keeps its own
 * correction. An Estimator chooses a curve by model name, reads it at the nearest of the steps 0
 * to 16, and adds its offset. Curves holds one current estimator and parks the others under their
 * model names, with select swapping them. The JSON tests require that a written Curves reads back
 * equal, and that arrays are accepted in place of objects.
 */
#include "kestrova_core/listen/estimator.hpp"

#include <limits>

#include <gtest/gtest.h>

using namespace kestrova_core::listen;
namespace json = kestrova_core::json;

namespace {

Estimator with(std::optional<std::string> model, double offset, bool seeded = false) {
  return Estimator{std::move(model), offset, seeded};
}

json::Value parse(const char* text) {
  auto value = json::parse(text);
  // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a value,
  // so a bad text yields a null value and the caller carries on.
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

}  // namespace

TEST(Estimator, ReadsTheModelCurveAtTheRoundedVolumeStep) {
  struct Case {
    std::optional<std::string> model;
    double offset;
    double volume;
    double level;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The level at full volume shows which curve was chosen: 96, 98, 94, or 95 for an unmatched name
  // or none. Letter case is ignored and part of a name is enough. "AirPods Pro" also contains
  // "AirPods", so the more specific match has to win.
  const Case cases[] = {
      {"AirPods Pro", 2, 0.5, 78},           // step 8: -20 + 96 + 2
      {"AirPods Pro", 0, 0.03, 30},          // 0.48 rounds to step 0
      {"AirPods Pro", 0, 0.032, 48},         // 0.512 rounds to step 1
      {"AirPods Pro", 0, 0.03125, 48},       // exactly half a step rounds up
      {"AirPods Pro", 0, 1.7, 96},           // above 1 reads step 16
      {"AirPods Pro", 0, -0.2, 30},          // below 0 reads step 0
      {"AirPods Pro", 0, nan, 30},           // not a number reads step 0
      {"AirPods Max", 0, 1, 98},
      {"AirPods", 0, 1, 94},
      {"AirPods 4", -1.5, 1, 92.5},
      {"AIRPODS PRO", 0, 1, 96},
      {"Studio Max", 0, 1, 98},              // any name with "max"
      {"Beats Solo", 0, 1, 95},
      {std::nullopt, 0, 1, 95},
      {std::nullopt, 0, 0.75, 95 - 10},      // step 12
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(with(c.model, c.offset).estimate(c.volume), c.level)
        << c.model.value_or("(none)") << " at " << c.volume;
}

TEST(Estimator, OffsetCurveShiftsEveryPoint) {
  // The curve is stored relative to full volume, so the top point is 0 + 95 and the bottom one is
  // -66 + 95 = 29.
  const auto shifted = offset_curve(kLevelCurve, 95);
  EXPECT_EQ(shifted.front(), 29);
  EXPECT_EQ(shifted[5], 65.5);
  EXPECT_EQ(shifted.back(), 95);
}

TEST(Curves, SelectParksAndRestoresEstimatorsByModel) {
  Curves curves;
  // Offsets are set between the steps, to see them parked and restored.
  EXPECT_TRUE(curves.select("A"));
  EXPECT_EQ(curves.current, with("A", 0));
  curves.current->offset = 3;
  curves.current->seeded = true;

  // The result tells whether the selection changed. Choosing the current model again must not
  // reset its offset or its seeded flag.
  EXPECT_FALSE(curves.select("A"));
  EXPECT_EQ(curves.current, with("A", 3, true));

  EXPECT_TRUE(curves.select("B"));
  EXPECT_EQ(curves.current, with("B", 0));
  EXPECT_EQ(curves.parked.at("A"), with("A", 3, true));
  curves.current->offset = -2;

  EXPECT_TRUE(curves.select("A"));
  EXPECT_EQ(curves.current, with("A", 3, true));
  // Selecting a parked model takes it out of the map, so that no stale copy stays behind while the
  // current one changes.
  EXPECT_FALSE(curves.parked.contains("A"));
  EXPECT_EQ(curves.parked.at("B"), with("B", -2));

  // No model: A is parked, a model-less estimator becomes current; selecting none again is no
  // change.
  EXPECT_TRUE(curves.select(std::nullopt));
  EXPECT_EQ(curves.current, with(std::nullopt, 0));
  EXPECT_EQ(curves.parked.size(), 2u);
  curves.current->offset = 7;
  EXPECT_FALSE(curves.select(std::nullopt));
  EXPECT_EQ(curves.current, with(std::nullopt, 7));

  // The model-less estimator is discarded, never parked.
  EXPECT_TRUE(curves.select("B"));
  EXPECT_EQ(curves.current, with("B", -2));
  // Only A is left: B moved out to become current, and the estimator without a model was dropped
  // along with its offset of 7.
  EXPECT_EQ(curves.parked.size(), 1u);
  EXPECT_TRUE(curves.select(std::nullopt));
  // An offset of 0 here, not 7, shows that the earlier one was not kept anywhere.
  EXPECT_EQ(curves.current, with(std::nullopt, 0));

  // A current estimator carrying the name of a parked one replaces it when it is parked.
  curves.parked["C"] = with("C", 1);
  curves.current = with("C", 9);
  EXPECT_TRUE(curves.select("D"));
  EXPECT_EQ(curves.parked.at("C"), with("C", 9));
}

TEST(Curves, JsonFormKeepsDeclarationOrderAndSortsParkedModels) {
  Curves curves;
  curves.current = with("AirPods Pro", 2.5, true);
  curves.parked["b"] = with("b", -1);
  curves.parked["B"] = with("B", 0.1);
  // The key and the model inside deliberately differ, so the round trip shows that both are stored
  // and neither is derived from the other.
  curves.parked["AirPods Max"] = with(std::nullopt, 1e-7);
  const auto text = json::dump(curves.to_json());
  EXPECT_EQ(text,
            R"({"current":{"model":"AirPods Pro","offset":2.5,"seeded":true},"parked":{)"
            R"("AirPods Max":{"model":null,"offset":1e-07,"seeded":false},)"
            R"("B":{"model":"B","offset":0.1,"seeded":false},)"
            R"("b":{"model":"b","offset":-1.0,"seeded":false}}})");
  EXPECT_EQ(Curves::from_json(parse(text.c_str())), curves);
  EXPECT_EQ(json::dump(Curves{}.to_json()), R"({"current":null,"parked":{}})");
}

TEST(Curves, ReadsEveryAcceptedFormAndRefusesBadOnes) {
  struct Case {
    const char* text;
    std::optional<Curves> expected;  // none: refused
  };
  const Curves empty;
  const Curves one{with("A", 1), {}};
  const Curves parked{std::nullopt, {{"A", with("A", 1)}}};
  // In Curves, a missing or null member means empty. An estimator is stricter: its offset must be
  // a number, while seeded may be absent or null and then reads as false. Arrays list the members
  // in declaration order, so [null,{"A":["A",1]}] has no current estimator and one parked. An
  // estimator array takes two or three items, and surplus items are refused, although unknown
  // object members are ignored.
  const Case cases[] = {
      {R"({})", empty},
      {R"({"current":null,"parked":null})", empty},
      {R"({"current":{"model":"A","offset":1},"other":[1,2]})", one},
      {R"({"current":{"offset":1,"model":"A","seeded":null}})", one},
      {R"({"parked":{"A":{"model":"A","offset":1}}})", parked},
      {R"([])", empty},
      {R"([["A",1]])", one},
      {R"([["A",1,false],{}])", one},
      {R"([null,{"A":["A",1]}])", parked},
      {R"({"current":{"model":"A"}})", std::nullopt},
      {R"({"current":{"model":"A","offset":null}})", std::nullopt},
      {R"({"current":{"model":3,"offset":1}})", std::nullopt},
      {R"({"current":{"model":"A","offset":"1"}})", std::nullopt},
      {R"({"current":{"model":"A","offset":1,"seeded":1}})", std::nullopt},
      {R"({"current":["A"]})", std::nullopt},
      {R"({"current":["A",1,true,4]})", std::nullopt},
      {R"({"current":"A"})", std::nullopt},
      {R"({"parked":[]})", std::nullopt},
      {R"({"parked":{"A":{"offset":true}}})", std::nullopt},
      {R"([null,{},3])", std::nullopt},
      {R"("curves")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto curves = Curves::from_json(parse(c.text));
    if (c.expected) {
      ASSERT_TRUE(curves) << c.text << ": " << curves.error().to_string();
      EXPECT_EQ(*curves, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(curves) << c.text;
    }
  }
  // The reader itself refuses the repeated "offset". json::parse is called directly because the
  // local parse would record the expected refusal as a failure.
  EXPECT_FALSE(json::parse(R"({"current":{"model":"A","offset":1,"offset":2}})"));
}
