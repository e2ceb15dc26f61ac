#include "kestrova_app/engine/engine.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "kestrova_core/panic.hpp"
#include "support/service_double.hpp"
#include "support/test_engine.hpp"

namespace engine = kestrova_app::engine;
namespace json = kestrova_core::json;
namespace vault = kestrova_core::vault;
using json::Value;
using kestrova_test::FakeKeychain;
using kestrova_test::ServiceDouble;
using kestrova_test::TestEngine;

namespace {

const Value kEmpty = Value::object();
constexpr std::string_view kRegister = "/device/public/1.0/register";
constexpr std::string_view kVersion = "/app/public/1.0/version";
constexpr std::string_view kHolder = "/device/public/1.0/holder";
// An address where nothing answers; only construction is tested against it.
constexpr std::string_view kNowhere = "https://127.0.0.1:9";

// A keychain that reads but cannot write, like a keyring locked after start.
class ReadOnlyKeychain : public FakeKeychain {
 public:
  Status add(std::string_view, std::string_view, std::string_view) override { return vault::kKeychainInteractionNotAllowed; }
  Status update(std::string_view, std::string_view, std::string_view) override {
    return vault::kKeychainInteractionNotAllowed;
  }
};

std::optional<std::string> stored_text(const FakeKeychain& keychain) {
  return keychain.item(engine::kVaultService, vault::kAccount);
}

kestrova_core::Result<std::unique_ptr<engine::Engine>> create(std::shared_ptr<FakeKeychain> keychain,
                                                              std::string base = std::string(kNowhere)) {
  return engine::Engine::create(
      kestrova_test::test_settings(base, "", std::move(keychain), std::make_shared<kestrova_test::EngineHooks>()));
}

Value batch_body(const std::string& batch_id, const std::string& device_id) {
  return Value{{"batchId", batch_id}, {"deviceId", device_id}, {"sentAt", "2026-01-01T00:00:00Z"},
               {"samples", Value::array({Value{{"type", "event"}, {"seq", 1}, {"ts", 1}}})}};
}

// Pairs the engine with a fresh code of the double; answers the member record.
Value pair(const ServiceDouble& service, engine::Engine& e) {
  auto user = e.pair(service.pairing_code(), "captcha-token-1");
  if (!user) throw std::runtime_error("pairing failed: " + user.error().debug());
  return *user;
}

}  // namespace

TEST(EngineCreate, AFirstStartMakesAnIdentityAndTheNextLoadsIt) {
  auto keychain = std::make_shared<FakeKeychain>();
  auto first = create(keychain);
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string id = (*first)->device_id();
  ASSERT_TRUE(stored_text(*keychain));
  EXPECT_FALSE((*first)->paired());
  EXPECT_EQ((*first)->language(), "en");

  auto second = create(keychain);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->device_id(), id);
  // Loaded secrets are written back unchanged.
  EXPECT_EQ(keychain->calls().updates, 1);
}

TEST(EngineCreate, AVaultThatCannotBeReadNeverStartsANewIdentity) {
  auto keychain = std::make_shared<FakeKeychain>();
  keychain->fail_with(vault::kKeychainInteractionNotAllowed);
  auto made = create(keychain);
  ASSERT_FALSE(made);
  const auto* root = made.error().root_as<engine::EngineError>();
  ASSERT_NE(root, nullptr) << made.error().to_string();
  EXPECT_EQ(root->key, "vault.unavailable");
  EXPECT_NE(made.error().to_string().find("Keychain -25308"), std::string::npos) << made.error().to_string();
  EXPECT_EQ(keychain->calls().adds + keychain->calls().updates, 0);
}

TEST(EngineCreate, StoredTextsThatAreNotSecretsStopTheStart) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"deviceId":"a","deviceId":"b","deviceKey":"k"})", "Invalid device vault"},
      {R"({"deviceId":1,"deviceKey":"k"})", "Invalid device vault"},
      {"\xff\xfe", "Invalid device vault encoding"},
      {std::string(10'000'000, '{'), "Invalid device vault"},
      {R"({"deviceId":"","deviceKey":"k"})", "Missing device identity in vault"},
      {R"({"deviceId":"i","deviceKey":""})", "Missing device identity in vault"},
  };
  for (const auto& [text, message] : cases) {
    auto keychain = std::make_shared<FakeKeychain>();
    keychain->add(engine::kVaultService, vault::kAccount, text);
    auto made = create(keychain);
    ASSERT_FALSE(made) << text.substr(0, 60);
    EXPECT_EQ(made.error().message(), message) << made.error().to_string().substr(0, 200);
    EXPECT_EQ(stored_text(*keychain), text) << "the stored text must stay as it was";
  }
}

TEST(EngineCreate, SecretsThatCannotBeWrittenAnswerTheVaultError) {
  auto made = create(std::make_shared<ReadOnlyKeychain>());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), engine::EngineError(0, "vault.unavailable", "", "", 0).to_json());
}

TEST(EngineCreate, OnlyHttpsOrigins) {
  for (const char* base : {"http://127.0.0.1:8080", "https://api.example/", "ftp://x", ""}) {
    auto made = create(std::make_shared<FakeKeychain>(), base);
    EXPECT_FALSE(made) << base;
  }
}

TEST(EngineInstallDeathTest, TheFirstInstalledEngineStaysAndUseBeforeInstallStops) {
  EXPECT_EXIT(
      {
        const bool finished = kestrova_core::guard_thread([] { (void)engine::installed(); });
        std::_Exit(finished ? 1 : 0);
      },
      testing::ExitedWithCode(0), "engine::init runs in setup");
  EXPECT_EXIT(
      {
        auto first = create(std::make_shared<FakeKeychain>());
        auto second = create(std::make_shared<FakeKeychain>());
        engine::Engine* kept = first->get();
        const bool installed_first = engine::install(std::move(*first));
        const bool installed_second = engine::install(std::move(*second));
        std::_Exit(installed_first && !installed_second && &engine::installed() == kept ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(EngineLocale, LanguageAndZoneGoIntoTheHeaders) {
  auto made = create(std::make_shared<FakeKeychain>());
  ASSERT_TRUE(made);
  engine::Engine& e = **made;
  e.set_locale("de-CH", "Europe/Zurich");
  const auto headers = e.request_headers();
  ASSERT_GE(headers.size(), 5u);
  const std::vector<std::string> tail = {headers[headers.size() - 5].first, headers[headers.size() - 4].first,
                                         headers[headers.size() - 3].first, headers[headers.size() - 2].first,
                                         headers[headers.size() - 1].first};
  EXPECT_EQ(tail, (std::vector<std::string>{"X-PLATFORM", "X-DEVICE-ID", "X-DEVICE-KEY", "Accept-Language", "X-TIMEZONE"}));
  EXPECT_EQ(headers[headers.size() - 2].second, "de-CH");
  EXPECT_EQ(headers[headers.size() - 1].second, "Europe/Zurich");
  EXPECT_EQ(headers.front(), (std::pair<std::string, std::string>{"X-APP", "DESKTOP_APPLICATION"}));
}
