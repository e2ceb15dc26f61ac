/*
 * Checks how an update manifest is read from JSON and how the download for a platform is picked
 * from it. read_manifest turns the text into a manifest or an error; choose_download then takes
 * that manifest and the list from platform_keys and tries the keys in order. The https rule
 * belongs to choosing: a manifest with an http address still reads. In the tables an empty error
 * means the case must succeed.
 */
#include "kestrova_app/updater/manifest.hpp"

#include <gtest/gtest.h>

namespace kestrova_app::updater {
namespace {

TEST(Manifest, ReadsWhatItNeedsAndRefusesWhatItCannotRead) {
  struct Case {
    const char* text;
    // Empty: read; else a text the error holds.
    const char* error;
  };
  // "platforms" may be missing if url and signature stand at the top level, and an empty object is
  // accepted although it offers no download. Null notes and dates are accepted and unknown members
  // are ignored. One bad entry refuses the whole manifest, even an entry for darwin. 2026-02-30
  // has the right form but is no calendar day, so the date is checked and not just its pattern.
  const Case cases[] = {
      {R"({"version":"1.0.2","platforms":{}})", ""},
      {R"({"version":"v1.0.2","notes":"Fixes","pub_date":"2026-01-05T09:00:00Z","platforms":{}})", ""},
      {R"({"version":"1.0.2","notes":null,"pub_date":null,"platforms":{},"extra":[1]})", ""},
      {R"({"version":"1.0.2","pub_date":"2026-01-05T10:00:00.5+01:00","url":"https://x/a","signature":"s"})", ""},
      {R"({"version":"1.0.2","platforms":{"linux-x86_64":{"url":"https://x/a","signature":"s","size":3}}})", ""},
      {"", "cannot be read"},
      {"[]", "not a JSON object"},
      {R"({"version":"1.0.2","platforms":{}} x)", "cannot be read"},
      {R"({"version":"1.0.2","version":"1.0.3","platforms":{}})", "repeated member"},
      {R"({"platforms":{}})", "version"},
      {R"({"version":102,"platforms":{}})", "version"},
      {R"({"version":"1.0","platforms":{}})", "not a semantic version"},
      {R"({"version":"1.0.2","notes":5,"platforms":{}})", "notes"},
      {R"({"version":"1.0.2","pub_date":"2026-01-05","platforms":{}})", "not an RFC 3339 time"},
      {R"({"version":"1.0.2","pub_date":"2026-02-30T09:00:00Z","platforms":{}})", "not an RFC 3339 time"},
      {R"({"version":"1.0.2","pub_date":7,"platforms":{}})", "pub_date"},
      {R"({"version":"1.0.2","platforms":[]})", "platforms is not an object"},
      {R"({"version":"1.0.2","platforms":{"linux-x86_64":{"url":"https://x/a"}}})", "signature"},
      {R"({"version":"1.0.2","platforms":{"darwin-x86_64":{"signature":"s"}}})", "url"},
      {R"({"version":"1.0.2","platforms":{"linux-x86_64":"https://x/a"}})", "platform linux-x86_64"},
      {R"({"version":"1.0.2"})", "url"},
      {R"({"version":"1.0.2","url":"https://x/a"})", "signature"},
  };
  for (const auto& c : cases) {
    const auto manifest = read_manifest(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(manifest.has_value()) << c.text << ": " << manifest.error().to_string();
    } else {
      ASSERT_FALSE(manifest.has_value()) << c.text;
      EXPECT_NE(manifest.error().to_string().find(c.error), std::string::npos) << manifest.error().to_string();
      // Every refusal carries this general sentence as well as its own cause.
      EXPECT_NE(manifest.error().to_string().find("the update manifest cannot be read"), std::string::npos);
    }
  }
}

TEST(Manifest, KeepsTheVersionAsWrittenAndReadsIt) {
  const auto manifest = read_manifest(R"({"version":"v1.0.2-rc.1","url":"https://x/a","signature":"s"})");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version_text, "v1.0.2-rc.1");
  // The parsed version drops the leading "v" and keeps "rc.1", while version_text above stays
  // exactly as written.
  EXPECT_EQ(manifest->version, *parse_version("1.0.2-rc.1"));
}

TEST(Manifest, PlatformKeysNameTheArchitecture) {
  // The order is the preference: the "-app" key comes before the general one.
  EXPECT_EQ(platform_keys("x86_64"), (std::vector<std::string>{"linux-x86_64-app", "linux-x86_64"}));
  EXPECT_EQ(platform_keys("aarch64"), (std::vector<std::string>{"linux-aarch64-app", "linux-aarch64"}));
  // Without an argument the architecture is the running build's own, so only the shape of the keys
  // can be checked.
  const auto own = platform_keys();
  ASSERT_EQ(own.size(), 2u);
  EXPECT_TRUE(own[0].starts_with("linux-") && own[0].ends_with("-app")) << own[0];
}

TEST(Manifest, ChoosesTheFirstKeyItHoldsAndOnlyHttps) {
  struct Case {
    const char* platforms;
    const char* url;  // chosen, or empty
    const char* error;
  };
  const Case cases[] = {
      {R"({"linux-x86_64-app":{"url":"https://x/app","signature":"s"},"linux-x86_64":{"url":"https://x/plain","signature":"s"}})",
       "https://x/app", ""},
      {R"({"linux-x86_64":{"url":"https://x/plain","signature":"s"}})", "https://x/plain", ""},
      {R"({"linux-x86_64":{"url":"HTTPS://x/plain","signature":"s"}})", "HTTPS://x/plain", ""},
      {R"({"darwin-x86_64-app":{"url":"https://x/mac","signature":"s"},"linux-aarch64":{"url":"https://x/arm","signature":"s"}})",
       "", "no download for this platform (linux-x86_64-app, linux-x86_64)"},
      {R"({})", "", "no download for this platform"},
      {R"({"linux-x86_64-app":{"url":"http://x/app","signature":"s"}})", "", "not https: http://x/app"},
      {R"({"linux-x86_64-app":{"url":"file:///etc/passwd","signature":"s"}})", "", "not https"},
      {R"({"linux-x86_64-app":{"url":"https://","signature":"s"}})", "", "not https"},
  };
  // A fixed architecture keeps the expected choices the same on every machine.
  const auto keys = platform_keys("x86_64");
  for (const auto& c : cases) {
    const auto manifest = read_manifest(std::string(R"({"version":"1.0.2","platforms":)") + c.platforms + "}");
    // Reading must succeed even for the cases that end in an error, so the refusal is known to
    // come from choose_download.
    ASSERT_TRUE(manifest) << c.platforms;
    const auto chosen = choose_download(*manifest, keys);
    if (*c.error == '\0') {
      ASSERT_TRUE(chosen) << c.platforms << ": " << chosen.error().to_string();
      EXPECT_EQ(chosen->url, c.url);
    } else {
      ASSERT_FALSE(chosen) << c.platforms;
      EXPECT_NE(chosen.error().to_string().find(c.error), std::string::npos) << chosen.error().to_string();
    }
  }

  // With no "platforms" at all, the top-level url and signature are the answer whatever keys are
  // asked for.
  const auto everywhere = read_manifest(R"({"version":"1.0.2","url":"https://x/all","signature":"sig"})");
  ASSERT_TRUE(everywhere);
  const auto chosen = choose_download(*everywhere, keys);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->url, "https://x/all");
  EXPECT_EQ(chosen->signature, "sig");
}

}  // namespace
}  // namespace kestrova_app::updater
