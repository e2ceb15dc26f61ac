/*
 * Checks how device facts become default request headers and how missing or malformed facts are
 * repaired. default_headers filters, cuts and encodes the facts, while system_facts calls a reader
 * function and puts fallbacks in place of an empty model or name. An empty version stays empty
 * there, and default_headers then omits its header.
 */
#include "kestrova_app/engine/facts.hpp"

#include <gtest/gtest.h>

namespace engine = kestrova_app::engine;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// Names are compared exactly, and nullopt tells an absent header from one with an empty value.
std::optional<std::string> header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace

TEST(DeviceFacts, DefaultHeadersInOrderWithTheirFiltersAndCuts) {
  const Headers headers = engine::default_headers({"MacBookPro18,3", "Studio's iMac", "14.5"});
  const Headers expected = {{"X-APP", "DESKTOP_APPLICATION"}, {"X-CLIENT-VERSION", "1.0.1"},
                            {"X-APP-BUILD", "11"},             {"X-DEVICE-MODEL", "MacBookPro18,3"},
                            {"X-OPERATING-SYSTEM", "macOS"},   {"X-SYSTEM-VERSION", "14.5"},
                            {"X-DEVICE-NAME", "Studio's%20iMac"}};
  EXPECT_EQ(headers, expected);

  // The accented letter is two bytes in UTF-8, C3 A9, and each is percent-encoded.
  EXPECT_EQ(header(engine::default_headers({"m", "Café ~(x)!*", ""}), "X-DEVICE-NAME"), "Caf%C3%A9%20~(x)!*");
  // Control and non-ASCII characters leave the model before it is cut to 64.
  const std::string model = "\x01\tÄ" + std::string(100, 'M');
  // Three characters are dropped and 64 of the 100 remain; cutting first would leave 61.
  EXPECT_EQ(header(engine::default_headers({model, "n", ""}), "X-DEVICE-MODEL"), std::string(64, 'M'));
  EXPECT_EQ(header(engine::default_headers({"m", "n", std::string(200, '9')}), "X-SYSTEM-VERSION")->size(), 128u);
  // Eighty characters of the name, not eighty bytes.
  const std::string long_name = std::string(79, 'a') + "éé";
  // The cut comes before the encoding: 79 letters and one accented letter make 80 characters,
  // though the encoded value is 85 long.
  EXPECT_EQ(header(engine::default_headers({"m", long_name, ""}), "X-DEVICE-NAME"), std::string(79, 'a') + "%C3%A9");
  // Without a version the header is left out altogether.
  EXPECT_EQ(header(engine::default_headers({"m", "n", ""}), "X-SYSTEM-VERSION"), std::nullopt);
  // A model with nothing left after filtering loses its header too.
  EXPECT_EQ(header(engine::default_headers({"\x01\x02", "n", "1"}), "X-DEVICE-MODEL"), std::nullopt);
}

TEST(DeviceFacts, UnknownModelAndNameFallBackToMac) {
  const auto facts = engine::system_facts([] { return engine::DeviceFacts{"", "", ""}; });
  EXPECT_EQ(facts, (engine::DeviceFacts{"Mac", "Mac", ""}));
  // The byte FF cannot occur in UTF-8, so it becomes the replacement character U+FFFD, bytes EF BF
  // BD.
  const auto invalid = engine::system_facts([] { return engine::DeviceFacts{"a\xff", "b", "1"}; });
  EXPECT_EQ(invalid.model, "a\xEF\xBF\xBD");
  // A null reader is accepted and counts as knowing nothing.
  EXPECT_EQ(engine::system_facts(nullptr), (engine::DeviceFacts{"Mac", "Mac", ""}));
  EXPECT_EQ(engine::first_chars("héllo", 2), "hé");
  EXPECT_EQ(engine::first_chars("ab", 5), "ab");
}
