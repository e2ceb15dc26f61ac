/*
 * Checks how a transport and a device name become a route and a headphone model, and how Heard
 * reports them. The name is read in two ways: classify() gives a coarse model, while airpods()
 * separates a family from a finer model, and the event data shows the finer one. The word
 * splitting and lower-casing helpers are tested here as well.
 */
#include "kestrova_core/listen/route.hpp"

#include <gtest/gtest.h>

using namespace kestrova_core::listen;
namespace json = kestrova_core::json;

TEST(Classify, RouteAndModelByTransportAndName) {
  struct Case {
    Transport transport;
    const char* name;
    Route route;
    std::optional<std::string> model;
  };
  // The transport decides first: built-in, display and other devices keep their route whatever the
  // name says. USB means headphones unless the name mentions a display or speakers, so an empty
  // name gives headphones. Over Bluetooth the joined word is needed, so "Air Pods" misses it, and
  // "Max" may stand anywhere, even as an owner's name. Generations 2 and 3 both collapse into the
  // plain model.
  const Case cases[] = {
      {Transport::builtin_headphones, "MacBook Pro Speakers", Route::headphones, std::nullopt},
      {Transport::speaker_or_display, "AirPods Pro", Route::speaker, std::nullopt},
      {Transport::usb, "LG UltraFine DISPLAY Audio", Route::speaker, std::nullopt},
      {Transport::usb, "Desk speakers", Route::speaker, std::nullopt},
      {Transport::usb, "Jabra Evolve2 65", Route::headphones, std::nullopt},
      {Transport::usb, "", Route::headphones, std::nullopt},
      {Transport::other, "AirPods Max", Route::other, std::nullopt},
      {Transport::bluetooth, "WH-1000XM4", Route::bluetooth, std::nullopt},
      {Transport::bluetooth, "Air Pods", Route::bluetooth, std::nullopt},
      {Transport::bluetooth, "John's AirPods Pro", Route::airpods, "AirPods Pro"},
      {Transport::bluetooth, "AIRPODS MAX", Route::airpods, "AirPods Max"},
      {Transport::bluetooth, "Max's AirPods", Route::airpods, "AirPods Max"},
      {Transport::bluetooth, "AirPods 4", Route::airpods, "AirPods 4"},
      {Transport::bluetooth, "AirPods 3", Route::airpods, "AirPods"},
      {Transport::bluetooth, "AirPods (2nd generation)", Route::airpods, "AirPods"},
      {Transport::bluetooth, "AirPods (3rd generation)", Route::airpods, "AirPods"},
      {Transport::bluetooth, "airpods", Route::airpods, "AirPods"},
  };
  for (const auto& c : cases) {
    auto [route, model] = classify(c.transport, c.name);
    EXPECT_EQ(route, c.route) << c.name;
    EXPECT_EQ(model, c.model) << c.name;
  }
}

TEST(AirPodsNames, FamilyAndModelFromTheName) {
  struct Case {
    const char* name;
    std::optional<AirPodsName> expected;
  };
  // "Pro" wins over a number, and of two numbers 3 wins over 2. The number must be a word of its
  // own, so "AirPods3", "3rd" and "34" give nothing, and neither does the bare family name.
  const Case cases[] = {
      {"Anna's AirPods Max", AirPodsName{"AirPods Max", "AirPods Max"}},
      {"Pro AirPods 3", AirPodsName{"AirPods Pro", "AirPods Pro"}},
      {"AirPods 4", AirPodsName{"AirPods 4", "AirPods 4"}},
      {"AirPods-3", AirPodsName{"AirPods", "AirPods 3"}},
      {"AirPods 2", AirPodsName{"AirPods", "AirPods 2"}},
      {"AirPods 2 and 3", AirPodsName{"AirPods", "AirPods 3"}},
      {"AirPods3", std::nullopt},
      {"AirPods (3rd generation)", std::nullopt},
      {"AirPods 34", std::nullopt},
      {"AirPods", std::nullopt},
      {"Beats Studio Pro", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(airpods(c.name), c.expected) << c.name;
}

TEST(NameWords, SplitAtCharactersThatAreNeitherLettersNorDigits) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(name_words("John's AirPods (3rd generation)"),
            (Words{"John", "s", "AirPods", "3rd", "generation"}));
  // Runs of separators yield no empty words.
  EXPECT_EQ(name_words("  --  "), Words{});
  // Letters beyond ASCII belong to words; other symbols split them.
  EXPECT_EQ(name_words("Zo\xC3\xAB's\xE2\x80\xA2" "3"), (Words{"Zo\xC3\xAB", "s", "3"}));
}

TEST(Lower, LowersAnyScriptWithoutALocale) {
  EXPECT_EQ(lower("AirPods PRO"), "airpods pro");
  // The literals are split because C and c are hexadecimal digits and would run on into the
  // escapes.
  EXPECT_EQ(lower("\xC3\x89" "COUTEURS"), "\xC3\xA9" "couteurs");
  // Three bytes become one, so the result can be shorter than the input.
  EXPECT_EQ(lower("SPEA\xE2\x84\xAA" "ER"), "speaker");  // KELVIN SIGN lowers to k
  EXPECT_EQ(lower("I"), "i");                           // no Turkish dotless i
}

TEST(Heard, EventDataNamesTheRouteAndTheAirPodsModel) {
  struct Case {
    std::optional<Route> route;
    std::optional<std::string> name;
    const char* data;
  };
  const Case cases[] = {
      {Route::airpods, "AirPods 3", R"({"model":"AirPods 3","route":"airpods"})"},
      {Route::airpods, "AirPods Pro", R"({"model":"AirPods Pro","route":"airpods"})"},
      {Route::airpods, "AirPods (3rd generation)", R"({"route":"airpods"})"},
      {Route::airpods, std::nullopt, R"({"route":"airpods"})"},
      {Route::bluetooth, "AirPods Pro", R"({"route":"bluetooth"})"},
      {Route::headphones, "Wired", R"({"route":"headphones"})"},
      {Route::speaker, "Speakers", R"({"route":"speaker"})"},
      {Route::other, "Loopback", R"({"route":"other"})"},
      {std::nullopt, "AirPods Pro", R"({"route":"other"})"},
  };
  for (const auto& c : cases) {
    // The model field stays unset: the reported model comes from the name, and only with the
    // airpods route. A missing route is written as other.
    Heard heard;
    heard.name = c.name;
    heard.route = c.route;
    EXPECT_EQ(json::dump(heard.event_data()), c.data) << c.name.value_or("(none)");
  }
}

TEST(Heard, HeadphoneRoutes) {
  // A missing route does not count as headphones.
  const std::pair<std::optional<Route>, bool> cases[] = {
      {Route::airpods, true},  {Route::headphones, true}, {Route::bluetooth, true},
      {Route::speaker, false}, {Route::other, false},     {std::nullopt, false},
  };
  for (const auto& [route, headphones] : cases) {
    Heard heard;
    heard.route = route;
    EXPECT_EQ(heard.headphones(), headphones) << route_text(route);
  }
}
