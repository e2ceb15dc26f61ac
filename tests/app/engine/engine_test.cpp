/*
 * Drives the engine against a fake keychain and a local HTTPS double of the service. Creation
 * loads the identity from the keychain or makes a new one, pairing adds a session, and later calls
 * choose an idempotency key by path, renew a session close to expiry and go out to the service.
 * The tests compare three views of the same step: what the engine answered, what the double
 * received and what the keychain holds afterwards. Faults are scripted into the double before the
 * call they should hit, and hooks stand in for the clock and record the waits. Tests that install
 * the process-wide engine run in child processes.
 */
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
  // Only the two writes are overridden, so a read behaves as in the base class and finds an empty
  // keychain. That lets creation get as far as storing a new identity before it is refused.
  Status add(std::string_view, std::string_view, std::string_view) override { return vault::kKeychainInteractionNotAllowed; }
  Status update(std::string_view, std::string_view, std::string_view) override {
    return vault::kKeychainInteractionNotAllowed;
  }
};

// Gives the raw text under the engine's own service and account names, or nothing if no item is
// there, so a test can tell an untouched item from a rewritten one.
std::optional<std::string> stored_text(const FakeKeychain& keychain) {
  return keychain.item(engine::kVaultService, vault::kAccount);
}

// The keychain is shared with the caller while the hooks are new for each engine. Calling this
// twice with the same keychain therefore acts like a restart of the program.
kestrova_core::Result<std::unique_ptr<engine::Engine>> create(std::shared_ptr<FakeKeychain> keychain,
                                                              std::string base = std::string(kNowhere)) {
  return engine::Engine::create(
      kestrova_test::test_settings(base, "", std::move(keychain), std::make_shared<kestrova_test::EngineHooks>()));
}

// Holds exactly one sample, which is why the upload test expects the service to accept 1.
Value batch_body(const std::string& batch_id, const std::string& device_id) {
  return Value{{"batchId", batch_id}, {"deviceId", device_id}, {"sentAt", "2026-01-01T00:00:00Z"},
               {"samples", Value::array({Value{{"type", "event"}, {"seq", 1}, {"ts", 1}}})}};
}

// Pairs the engine with a fresh code of the double; answers the member record.
Value pair(const ServiceDouble& service, engine::Engine& e) {
  auto user = e.pair(service.pairing_code(), "captcha-token-1");
  // ASSERT macros return without a value and so cannot be used in a function that returns one. The
  // exception fails the test instead and carries the engine's error text.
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

  // The same keychain goes in again, so the second engine must find the stored identity and answer
  // with the same device id.
  auto second = create(keychain);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->device_id(), id);
  // Loaded secrets are written back unchanged.
  EXPECT_EQ(keychain->calls().updates, 1);
}

TEST(EngineCreate, AVaultThatCannotBeReadNeverStartsANewIdentity) {
  auto keychain = std::make_shared<FakeKeychain>();
  // A keychain that refuses to answer is not the same as an empty one. If the two were confused, a
  // new identity would replace one that is merely locked away, and the device would lose its
  // pairing.
  keychain->fail_with(vault::kKeychainInteractionNotAllowed);
  auto made = create(keychain);
  ASSERT_FALSE(made);
  // The vault error may lie under context layers, so it is looked up at the root of the chain;
  // root_as gives null when the root has another type.
  const auto* root = made.error().root_as<engine::EngineError>();
  ASSERT_NE(root, nullptr) << made.error().to_string();
  EXPECT_EQ(root->key, "vault.unavailable");
  EXPECT_NE(made.error().to_string().find("Keychain -25308"), std::string::npos) << made.error().to_string();
  // Not even an attempt to write is allowed after the failed read.
  EXPECT_EQ(keychain->calls().adds + keychain->calls().updates, 0);
}

TEST(EngineCreate, StoredTextsThatAreNotSecretsStopTheStart) {
  // The cases cover a repeated key, an id of the wrong type, bytes that are not UTF-8, ten million
  // open braces, and an empty id or key. The braces make sure that extreme nesting is turned down
  // with an error and does not use up the stack.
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
    // The texts are shortened in the failure messages because one case is ten million characters
    // long.
    ASSERT_FALSE(made) << text.substr(0, 60);
    EXPECT_EQ(made.error().message(), message) << made.error().to_string().substr(0, 200);
    EXPECT_EQ(stored_text(*keychain), text) << "the stored text must stay as it was";
  }
}

// Nothing is stored, so a new identity is made and then cannot be saved. An engine with an unsaved
// identity would be a different device after the next start, so creation fails, and the error's
// message is the engine error in its JSON form.
TEST(EngineCreate, SecretsThatCannotBeWrittenAnswerTheVaultError) {
  auto made = create(std::make_shared<ReadOnlyKeychain>());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), engine::EngineError(0, "vault.unavailable", "", "", 0).to_json());
}

TEST(EngineCreate, OnlyHttpsOrigins) {
  // Four ways to be wrong: plain http, a trailing slash after the host, another scheme and an
  // empty text.
  for (const char* base : {"http://127.0.0.1:8080", "https://api.example/", "ftp://x", ""}) {
    auto made = create(std::make_shared<FakeKeychain>(), base);
    EXPECT_FALSE(made) << base;
  }
}

TEST(EngineSettings, ACaFileTheBundleCarriesIsReadInTheProgramsOwnBundle) {
  // An empty setting gives no file and an absolute one is taken as it stands. A relative one is
  // joined to the bundle, three levels above the program:
  // /opt/Kestrova.app/Contents/MacOS/kestrova gives /opt/Kestrova.app. This needs an absolute
  // program path; with an empty or relative one the answer is empty.
  const struct {
    std::string_view setting;
    std::filesystem::path executable;
    std::filesystem::path file;
  } cases[] = {
      {"", "/opt/Kestrova.app/Contents/MacOS/kestrova", ""},
      {"/etc/kestrova/ca.pem", "/opt/Kestrova.app/Contents/MacOS/kestrova", "/etc/kestrova/ca.pem"},
      {"Contents/Resources/service-ca.pem", "/opt/Kestrova.app/Contents/MacOS/kestrova",
       "/opt/Kestrova.app/Contents/Resources/service-ca.pem"},
      // Never the working folder's file, whatever the program's path.
      {"Contents/Resources/service-ca.pem", "", ""},
      {"Contents/Resources/service-ca.pem", "Kestrova.app/Contents/MacOS/kestrova", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::ca_file_for(c.setting, c.executable), c.file) << c.setting << " for " << c.executable;
  }
}

TEST(EngineInstallDeathTest, TheFirstInstalledEngineStaysAndUseBeforeInstallStops) {
  // Asking for the engine before one is installed panics. guard_thread catches that and answers
  // false, which the child turns into exit code 0, so the message on stderr and the code are both
  // checked.
  EXPECT_EXIT(
      {
        const bool finished = kestrova_core::guard_thread([] { (void)engine::installed(); });
        std::_Exit(finished ? 1 : 0);
      },
      testing::ExitedWithCode(0), "engine::init runs in setup");
  // The raw pointer is taken before the unique_ptr is moved. Moving the owner does not move the
  // engine, so the address can still be compared after both installs.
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

TEST(EngineInstallDeathTest, InitInstallsOnceAndAFailedInitInstallsNothing) {
  // Three calls in a row: the locked keychain makes init fail and leaves nothing installed, the
  // next one succeeds because a failure does not block a later try, and the third reports success
  // but keeps the engine that is already there.
  EXPECT_EXIT(
      {
        auto locked = std::make_shared<FakeKeychain>();
        locked->fail_with(vault::kKeychainInteractionNotAllowed);
        const bool failed = !engine::init({locked, &kestrova_test::test_facts}) && !engine::is_installed();
        auto keychain = std::make_shared<FakeKeychain>();
        const bool first = engine::init({keychain, &kestrova_test::test_facts}).has_value();
        engine::Engine* installed = &engine::installed();
        const bool second = engine::init({std::make_shared<FakeKeychain>(), &kestrova_test::test_facts}).has_value();
        const bool kept = &engine::installed() == installed && stored_text(*keychain).has_value() &&
                          installed->base_url().starts_with("https://");
        std::_Exit(failed && first && second && kept ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(EngineLocale, LanguageAndZoneGoIntoTheHeaders) {
  auto made = create(std::make_shared<FakeKeychain>());
  ASSERT_TRUE(made);
  engine::Engine& e = **made;
  e.set_locale("de-CH", "Europe/Zurich");
  const auto headers = e.request_headers();
  // Stops the test before size() - 5 is computed, which would wrap around to a huge index on a
  // shorter list because the size is unsigned.
  ASSERT_GE(headers.size(), 5u);
  const std::vector<std::string> tail = {headers[headers.size() - 5].first, headers[headers.size() - 4].first,
                                         headers[headers.size() - 3].first, headers[headers.size() - 2].first,
                                         headers[headers.size() - 1].first};
  EXPECT_EQ(tail, (std::vector<std::string>{"X-PLATFORM", "X-DEVICE-ID", "X-DEVICE-KEY", "Accept-Language", "X-TIMEZONE"}));
  EXPECT_EQ(headers[headers.size() - 2].second, "de-CH");
  EXPECT_EQ(headers[headers.size() - 1].second, "Europe/Zurich");
  EXPECT_EQ(headers.front(), (std::pair<std::string, std::string>{"X-APP", "DESKTOP_APPLICATION"}));
}

// Walks through one device's life in order, and the steps depend on each other: registering, the
// holder query and the upload use the session from pairing, and the last checks need it to be gone
// after release.
TEST(EngineOperations, PairingRegistrationHolderUploadAndReleaseEndToEnd) {
  ServiceDouble service;
  TestEngine t(service.base_url(), service.ca_file());
  engine::Engine& e = *t.engine;

  // The code is kept in a variable because the same one is sent again further down to provoke a
  // refusal.
  const std::string code = service.pairing_code();
  auto user = e.pair(code, "captcha-token-1");
  ASSERT_TRUE(user) << user.error().debug();
  EXPECT_TRUE(user->is_object());
  EXPECT_TRUE(e.paired());
  EXPECT_TRUE(json::strict_equal(e.user(), *user));
  const auto stored = t.stored();
  ASSERT_TRUE(stored.session);
  EXPECT_FALSE(stored.session->access.empty());
  // The pairing is settled, so its idempotency key must no longer be stored as open.
  EXPECT_TRUE(stored.pending.empty());
  const auto redeem = service.requests(0, "/pairing/public/1.0/redeem").at(0).json();
  EXPECT_EQ(redeem["deviceId"], e.device_id());
  EXPECT_EQ(redeem["deviceName"], "Studio's iMac");
  EXPECT_EQ(redeem["appVersion"], "1.0.1");
  // A code works once; the refusal comes back as the service sent it.
  auto again = e.pair(code, "captcha-token-1");
  ASSERT_FALSE(again);
  EXPECT_GE(again.error().status, 400);
  EXPECT_FALSE(again.error().key.empty());

  auto registered = e.register_device("AirPods Pro");
  ASSERT_TRUE(registered) << registered.error().debug();
  EXPECT_EQ((*registered)["calibration"]["model"], "AirPods Pro");
  // Without a model the field is left out of the request body, not sent as null.
  ASSERT_TRUE(e.register_device(std::nullopt));
  const auto registrations = service.requests(0, kRegister);
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[0].json()["airpodsModel"], "AirPods Pro");
  EXPECT_FALSE(registrations[1].json().contains("airpodsModel"));
  EXPECT_EQ(registrations[1].json()["backgroundEnabled"], true);
  EXPECT_TRUE(registrations[1].header("Authorization").value_or("").starts_with("Bearer "));

  auto holder = engine::request(e, kHolder, kEmpty);
  ASSERT_TRUE(holder) << holder.error().debug();
  EXPECT_TRUE(holder->contains("displayName"));

  const std::string batch_id = engine::random_id();
  // The body is turned into text once and has to reach the service byte for byte. The batch id
  // from the caller doubles as the idempotency key, so sending the same batch again can be
  // recognised.
  const std::string body = json::dump(batch_body(batch_id, e.device_id()));
  auto uploaded = e.upload_batch(body, batch_id);
  ASSERT_TRUE(uploaded) << uploaded.error().debug();
  EXPECT_EQ((*uploaded)["accepted"], 1);
  const auto batch = service.requests(0, engine::kBatchPath).at(0);
  EXPECT_EQ(batch.header("Idempotency-Key"), batch_id);
  EXPECT_EQ(batch.body, body);
  EXPECT_TRUE(t.stored().pending.empty()) << "a batch upload keeps no pending key";

  ASSERT_TRUE(e.release());
  EXPECT_FALSE(e.paired());
  EXPECT_TRUE(e.user().is_null());
  EXPECT_FALSE(t.stored().session);
  EXPECT_TRUE(t.stored().pending.empty());
  // Released already: the service answers 404, which still ends the session locally.
  ASSERT_TRUE(e.release());
  // With no session left, call answers 401 auth.session.ended. engine::request, in contrast, also
  // works on an engine that was never paired, as later tests show.
  auto unsigned_call = e.call("/user/public/1.0/detail", kEmpty);
  ASSERT_FALSE(unsigned_call);
  EXPECT_EQ(unsigned_call.error(), engine::EngineError(401, "auth.session.ended", "", "", 0));
}

TEST(EngineOperations, SetUserWritesOnlyAChangedRecord) {
  ServiceDouble service;
  TestEngine t(service.base_url(), service.ca_file());
  const Value user = pair(service, *t.engine);
  // Pairing has already written to the keychain, so the writes below are counted from here and not
  // from zero.
  const int writes = t.keychain->calls().updates;
  t.engine->set_user(user);
  EXPECT_EQ(t.keychain->calls().updates, writes);
  Value changed = user;
  changed["displayName"] = "Someone else";
  t.engine->set_user(changed);
  EXPECT_EQ(t.keychain->calls().updates, writes + 1);
  EXPECT_TRUE(json::strict_equal(t.stored().session->user, changed));
  // 1 and 1.0 are different records.
  changed["n"] = 1;
  t.engine->set_user(changed);
  Value as_float = changed;
  as_float["n"] = 1.0;
  t.engine->set_user(as_float);
  // The total is made up of one write for the new name, one for n = 1 and one for n = 1.0. A
  // comparison by numeric value would treat the last two as the same and skip the third write.
  EXPECT_EQ(t.keychain->calls().updates, writes + 3);
}

// The service may have used up the code although its reply cannot be read. The engine therefore
// reports an uncertain outcome, not a refusal, and keeps no half-made session.
TEST(EngineOperations, APairingReplyWithoutUsableTokensLeavesTheDeviceUnpaired) {
  ServiceDouble service;
  service.configure(Value{{"expiryText", "not a time"}});
  TestEngine t(service.base_url(), service.ca_file());
  auto paired = t.engine->pair(service.pairing_code(), "captcha-token-1");
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error(), engine::uncertain_error());
  EXPECT_FALSE(t.engine->paired());
}

TEST(EnginePipeline, KeysByPathClass) {
  ServiceDouble service;
  TestEngine t(service.base_url(), service.ca_file());
  engine::Engine& e = *t.engine;
  pair(service, e);
  // Pairing has sent requests of its own; counting from here leaves them out, so seen[0] is the
  // first call below.
  const std::size_t from = service.requests().size();

  ASSERT_TRUE(e.call("/user/public/1.0/detail", kEmpty));
  ASSERT_TRUE(engine::request(e, kVersion, kEmpty));
  ASSERT_TRUE(e.call("/device/public/1.0/away", kEmpty));
  ASSERT_TRUE(e.call("/device/public/1.0/away", kEmpty));
  ASSERT_TRUE(e.call("/realtime/public/1.0/ticket", kEmpty));
  const auto seen = service.requests(from);
  ASSERT_EQ(seen.size(), 5u);
  // Reading the user detail and the version goes without a key. The away and ticket calls get one,
  // and two identical away calls get different ones, so the service treats them as separate
  // actions.
  EXPECT_EQ(seen[0].header("Idempotency-Key"), std::nullopt);
  EXPECT_EQ(seen[1].header("Idempotency-Key"), std::nullopt);
  ASSERT_TRUE(seen[2].header("Idempotency-Key"));
  EXPECT_NE(seen[2].header("Idempotency-Key"), seen[3].header("Idempotency-Key"));
  EXPECT_TRUE(seen[4].header("Idempotency-Key"));
  EXPECT_TRUE(t.stored().pending.empty()) << "fresh keys are never stored";
  // Every header in the order sent, the bearer token last.
  std::vector<std::string> names;
  // Filters out headers that the HTTP client adds by itself, such as Host, whose presence and
  // order are not the engine's concern.
  for (const auto& [name, value] : seen[2].headers)
    if (name.starts_with("X-") || name == "Accept-Language" || name == "Idempotency-Key" || name == "Authorization" ||
        name == "Content-Type")
      names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-APP", "X-CLIENT-VERSION", "X-APP-BUILD",
                                             "X-DEVICE-MODEL", "X-OPERATING-SYSTEM", "X-SYSTEM-VERSION",
                                             "X-DEVICE-NAME", "X-PLATFORM", "X-DEVICE-ID", "X-DEVICE-KEY",
                                             "Accept-Language", "X-TIMEZONE", "Idempotency-Key", "Authorization"}));
  EXPECT_EQ(seen[2].header("User-Agent"), "Kestrova/1.0.1");
}

TEST(EnginePipeline, LastingKeysStayUntilTheOutcomeIsKnown) {
  ServiceDouble service;
  TestEngine t(service.base_url(), service.ca_file());
  engine::Engine& e = *t.engine;
  pair(service, e);
  // The same body is used for both failing calls, because an open key is found again only when
  // path and body match the stored entry.
  const Value body = Value{{"deviceId", e.device_id()}, {"appVersion", "1.0.1"}};
  constexpr std::string_view kUpdate = "/device/public/1.0/update";

  // A server failure without "90004" leaves the outcome open: the key stays for the repeat.
  service.script(kUpdate, Value{{"kind", "status"}, {"status", 500}, {"code", ""}});
  auto first = e.call(kUpdate, body);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().status, 500);
  EXPECT_EQ(t.stored().pending.size(), 1u);
  // "90004" makes it definite: the entry goes.
  service.script(kUpdate, Value{{"kind", "status"}, {"status", 500}, {"code", "90004"}});
  // The first failure left its entry open, so this call goes out with the same key. The entry is
  // removed only once this answer has come in, which is why both requests carry one key and the
  // storage is empty afterwards.
  ASSERT_FALSE(e.call(kUpdate, body));
  EXPECT_TRUE(t.stored().pending.empty());
  auto seen = service.requests(0, kUpdate);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Idempotency-Key"), seen[1].header("Idempotency-Key"));
  // Member order does not change the fingerprint; a fresh request after a definite outcome gets a new key.
  ASSERT_TRUE(e.call(kUpdate, Value{{"appVersion", "1.0.1"}, {"deviceId", e.device_id()}}));
  seen = service.requests(0, kUpdate);
  // seen[2] is the third request. Its body has the same content as before, but no open entry is
  // left to match, so it gets a key of its own.
  EXPECT_NE(seen[2].header("Idempotency-Key"), seen[1].header("Idempotency-Key"));
}

TEST(EnginePipeline, CommitThenResetIsReplayedInsteadOfActingTwice) {
  ServiceDouble service;
  TestEngine t(service.base_url(), service.ca_file());
  engine::Engine& e = *t.engine;
  pair(service, e);
  // The request is carried out, then the connection reset. A second reset is scripted too, so
  // the failure would still reach the engine if the client ever sent the request again on a
  // fresh connection.
  service.script(kRegister, Value{{"kind", "reset"}, {"perform", true}});
  service.script(kRegister, Value{{"kind", "reset"}});
  auto lost = e.register_device("AirPods Pro");
  // Removes the second reset if it has not been used, so that it cannot hit the repeated call
  // below.
  service.clear_faults();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), engine::EngineError(0, "network", "", "", 0)) << "a keyed request never reports network.lost";
  // The engine cannot know that the service has already acted. The stored key is what lets the
  // repeat be recognised as the same request.
  EXPECT_EQ(t.stored().pending.size(), 1u);

  auto repeated = e.register_device("AirPods Pro");
  ASSERT_TRUE(repeated) << repeated.error().debug();
  const auto seen = service.requests(0, kRegister);
  // At least two and not exactly two, because the HTTP client may have sent the first request
  // again on a new connection. However many arrive, they must share one key.
  ASSERT_GE(seen.size(), 2u);
  for (const auto& request : seen) EXPECT_EQ(request.header("Idempotency-Key"), seen[0].header("Idempotency-Key"));
  EXPECT_EQ(seen.back().reply["outcome"], "replayed");
  // requests() lists what arrived and actions() what was carried out. Several arrivals with a
  // single registration show that the repeat was answered from the first result.
  int registrations = 0;
  for (const auto& action : service.actions())
    if (action["path"] == kRegister) ++registrations;
  EXPECT_EQ(registrations, 1);
  EXPECT_TRUE(t.stored().pending.empty());
}

TEST(EnginePipeline, BusyAnswersAreRetriedFourExchangesThreeWaits) {
  for (const char* variant : {"409", "503"}) {
    ServiceDouble service;
    TestEngine t(service.base_url(), service.ca_file());
    pair(service, *t.engine);
    // The last argument scripts the fault four times, enough for all four exchanges: send, wait,
    // send, wait, send, wait, send. After the fourth busy answer the engine gives up without
    // another wait.
    service.script(kRegister, Value{{"kind", "pending"}, {"variant", variant}, {"retryAfter", 2}}, 4);
    auto busy = t.engine->register_device(std::nullopt);
    ASSERT_FALSE(busy) << variant;
    // The two busy statuses carry different service codes, 40002 for 409 and 90006 for 503, and
    // both must lead to the same retries.
    EXPECT_EQ(busy.error().code, std::string(variant) == "409" ? "40002" : "90006");
    EXPECT_EQ(busy.error().retry_after, 2u);
    EXPECT_EQ(service.requests(0, kRegister).size(), 4u) << variant;
    // The three recorded waits must each be the two seconds the service asked for, with no growth
    // from one to the next.
    EXPECT_EQ(t.hooks->waits(), std::vector<std::chrono::seconds>(3, std::chrono::seconds(2))) << variant;
    EXPECT_EQ(t.stored().pending.size(), 1u) << "still pending at the service";
  }
}

TEST(EnginePipeline, AHugeRetryAfterWaitsAtMostAMinute) {
  ServiceDouble service;
  TestEngine t(service.base_url(), service.ca_file());
  pair(service, *t.engine);
  // Only one busy answer is scripted, so the second exchange succeeds. The service asks for
  // 1000000000000 seconds and the recorded wait is cut to 60.
  service.script(kRegister, Value{{"kind", "pending"}, {"retryAfter", "1000000000000"}});
  auto registered = t.engine->register_device(std::nullopt);
  ASSERT_TRUE(registered) << registered.error().debug();
  EXPECT_EQ(t.hooks->waits(), std::vector<std::chrono::seconds>{std::chrono::seconds(60)});
}

TEST(EnginePipeline, RefreshAtThirtySecondsBeforeExpiryNotAtThirtyOne) {
  constexpr std::string_view kRefresh = "/credential/public/1.0/refresh";
  struct Case {
    const char* expiry;
    std::size_t refreshes;
  };
  for (const Case c : {Case{"2030-01-01T00:00:31Z", 0}, Case{"2030-01-01T00:00:30Z", 1},
                       Case{"2030-01-01T02:00:30+02:00", 1}, Case{"soon", 1}}) {
    ServiceDouble service;
    service.configure(Value{{"expiryText", c.expiry}});
    TestEngine t(service.base_url(), service.ca_file());
    // The clock is set just short of the next second. An expiry at :31 leaves 30.001 seconds and
    // needs no refresh; one at :30 leaves 29.001 and does. The case with +02:00 is the same
    // instant as 00:00:30Z and checks that the offset is taken into account.
    t.hooks->set_now(*kestrova_core::parse_rfc3339("2030-01-01T00:00:00.999Z"));
    // The pairing reply must carry a time stamp.
    if (!kestrova_core::parse_rfc3339(c.expiry)) service.configure(Value{{"expiryText", "2030-01-01T00:00:30Z"}});
    // The comma operator pairs first and reads the access token afterwards; before pairing there
    // is no session to read it from.
    const std::string before = (pair(service, *t.engine), t.engine->session()->access);
    // Sets the expiry that the refresh reply will carry. For "soon" the pairing used a readable
    // time that is due for refresh, so the unreadable text turns up only in the refresh itself.
    service.configure(Value{{"expiryText", c.expiry}});
    auto detail = t.engine->call("/user/public/1.0/detail", kEmpty);
    if (!kestrova_core::parse_rfc3339(c.expiry)) {
      // The refreshed expiry cannot be read: the outcome of the rotation is unknown.
      ASSERT_FALSE(detail);
      EXPECT_EQ(detail.error(), engine::uncertain_error());
      continue;
    }
    ASSERT_TRUE(detail) << c.expiry << ": " << detail.error().debug();
    EXPECT_EQ(service.requests(0, kRefresh).size(), c.refreshes) << c.expiry;
    // A new access token must appear exactly when a refresh was sent. The stored session has to
    // follow the one in memory, or a restart would come back with tokens already replaced.
    EXPECT_EQ(t.engine->session()->access != before, c.refreshes == 1) << c.expiry;
    EXPECT_EQ(t.stored().session->access, t.engine->session()->access);
  }
}

TEST(EnginePipeline, ARecordReplacedDuringARefreshKeepsTheRotatedSession) {
  constexpr std::string_view kRefresh = "/credential/public/1.0/refresh";
  ServiceDouble service;
  // The session has expired from the start, so the very next signed call has to refresh first.
  service.configure(Value{{"expiryText", "2000-01-01T00:00:00Z"}});
  TestEngine t(service.base_url(), service.ca_file());
  const Value user = pair(service, *t.engine);
  service.script(kRefresh, Value{{"kind", "hold"}, {"seconds", 60}});
  std::optional<engine::Reply> result;
  // The call runs on its own thread because it blocks while the service holds the refresh. result
  // is written only there and read only after join(), so it needs no lock.
  std::thread caller([&] { result = t.engine->call("/user/public/1.0/detail", kEmpty); });
  // Wait until the refresh is held at the service.
  for (int i = 0; i < 6000 && service.requests(0, kRefresh).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Value changed = user;
  changed["displayName"] = "Renamed";
  // The record changes while the refresh is under way. When the reply arrives, the engine must
  // take over the new tokens without putting the old record back, and must not drop the tokens
  // because the session has changed meanwhile.
  t.engine->set_user(changed);
  service.release_held();
  caller.join();
  ASSERT_TRUE(result && *result) << (result ? result->error().debug() : "no result");
  EXPECT_TRUE(t.engine->paired());
  EXPECT_TRUE(json::strict_equal(t.engine->user(), changed));
  EXPECT_EQ(t.stored().session->refresh, t.engine->session()->refresh);
  // The renewed session has the same past expiry, yet the call does not refresh a second time,
  // which would otherwise go on without end.
  EXPECT_EQ(service.requests(0, kRefresh).size(), 1u);
}

TEST(EnginePipeline, UpgradeFlagEnvelopeStylesAndTheBodyLimit) {
  ServiceDouble service;
  TestEngine t(service.base_url(), service.ca_file());
  engine::Engine& e = *t.engine;
  (void)engine::take_upgrade_flag();

  service.script(kVersion, Value{{"kind", "raw"}, {"status", 426}, {"body", "upgrade"}});
  auto old = engine::request(e, kVersion, kEmpty);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().status, 426);
  EXPECT_TRUE(engine::take_upgrade_flag());
  // Taking the flag also clears it, so one 426 answer is announced once. The flag is taken once at
  // the start of the test too, in case something earlier left it set.
  EXPECT_FALSE(engine::take_upgrade_flag());

  // 4'194'304 bytes is 4 MiB, the largest body that is still accepted; the next case is one byte
  // longer and fails.
  service.script(kVersion, Value{{"kind", "size"}, {"size", 4'194'304}});
  auto largest = engine::request(e, kVersion, kEmpty);
  ASSERT_TRUE(largest) << largest.error().debug();
  service.script(kVersion, Value{{"kind", "size"}, {"size", 4'194'305}});
  auto too_large = engine::request(e, kVersion, kEmpty);
  ASSERT_FALSE(too_large);
  // The version path carries no idempotency key, so a reply that breaks off is reported as
  // network.lost. A keyed request reports network instead, because it can be repeated under its
  // stored key.
  EXPECT_EQ(too_large.error(), engine::EngineError(0, "network.lost", "", "", 0));

  service.script(kVersion, Value{{"kind", "raw"}, {"status", 200}, {"body", "<html>"}});
  auto html = engine::request(e, kVersion, kEmpty);
  // A success status is not enough: a body that is not the expected JSON becomes an engine.reply
  // error and is not passed on as a result.
  EXPECT_EQ(html.error(), engine::EngineError(0, "engine.reply", std::string(engine::kUnexpectedAnswer), "", 1));
  service.script(kVersion, Value{{"kind", "status"}, {"status", 429}, {"retryAfter", 7}, {"key", "rate.limited"}});
  auto limited = engine::request(e, kVersion, kEmpty);
  EXPECT_EQ(limited.error().status, 429);
  EXPECT_EQ(limited.error().key, "rate.limited");
  EXPECT_EQ(limited.error().retry_after, 7u);

  // The double can send its errors in two layouts. A refused pairing must give a status and a key
  // in both, so the engine has to read either form.
  for (const bool envelope : {false, true}) {
    ServiceDouble styled(ServiceDouble::Options{envelope, {}});
    TestEngine s(styled.base_url(), styled.ca_file());
    auto refused = s.engine->pair("ZZZZZZZZ", "captcha-token-1");
    ASSERT_FALSE(refused);
    EXPECT_GE(refused.error().status, 400) << "envelope style " << envelope;
    EXPECT_FALSE(refused.error().key.empty());
  }
}

TEST(EnginePipeline, AHeaderValueWithALineBreakIsNeverSent) {
  ServiceDouble service;
  TestEngine t(service.base_url(), service.ca_file());
  t.engine->set_locale("en\r\nX-Injected: 1", "UTC");
  // One path without an idempotency key and one that stores its key. A line break would end the
  // header and let the rest pass as a header of its own, so both are refused before anything is
  // sent.
  for (std::string_view path : {kVersion, kRegister}) {
    auto refused = engine::request(*t.engine, path, kEmpty);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), engine::EngineError(0, "engine.header", "", "", 0));
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(t.stored().pending.empty()) << "a request that was never sent leaves no open key";
}

TEST(EnginePipeline, ANewKeyThatCannotBeStoredIsNeverSent) {
  ServiceDouble service;
  auto keychain = std::make_shared<FakeKeychain>();
  TestEngine t(service.base_url(), service.ca_file(), keychain);
  // The keychain starts to fail only after the engine exists, because creation itself needs to
  // read and write it.
  keychain->fail_with(vault::kKeychainInteractionNotAllowed);
  // The key must be stored before the request leaves. If it were sent unsaved and the reply got
  // lost, a repeat after a restart would carry a new key and the service could act twice.
  auto refused = engine::request(*t.engine, kRegister, kEmpty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "vault.unavailable");
  EXPECT_TRUE(service.requests().empty());
  // Read-only requests need no write.
  EXPECT_TRUE(engine::request(*t.engine, kVersion, kEmpty));
}
