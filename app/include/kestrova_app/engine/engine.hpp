// The service engine: the one client of the backend service.
//
// Start-up builds one process-wide `Engine` with `init`; every later service call, from any
// thread, goes through `installed()`. The engine keeps the device's `Secrets` (identity,
// session, open idempotency keys) in the keychain vault, signs requests in, refreshes the
// session, retries while the service is busy with the same request and turns every failure
// into one `EngineError`.
//
//   auto content = engine::installed().call("/user/public/1.0/detail", json::Value::object());
//   if (!content) agent::handle_engine_error(content.error());
//
// Locks, always taken in this order when more than one is held:
// - the call lock, held for a whole signed-in call (refresh, request, retries and their
//   waits), by pairing, batch uploads and forgetting the session: such calls run one after
//   another;
// - the state lock over the secrets, held only briefly and never during an exchange, so
//   `paired`, `user` and `device_id` never wait for the network;
// - the locale lock over the page's language and time zone.
// The version check, the holder query and the release use `request` without the call lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_app/config/context.hpp"
#include "kestrova_app/engine/error.hpp"
#include "kestrova_app/engine/secrets.hpp"
#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/os/facts.hpp"
#include "kestrova_core/time.hpp"
#include "kestrova_core/vault/vault.hpp"

namespace kestrova_app::engine {

// The reply's content, or the one error of service work.
using Reply = std::expected<kestrova_core::json::Value, EngineError>;

// Request headers as (name, value), in the order sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The application version and build sent with every request.
inline const std::string_view& kAppVersion = config::kVersion;
inline const std::string_view& kAppBuild = config::kBuild;
// The keychain item of the secrets (account "state"), a setting of the build: a development
// build keeps its secrets apart from the released program's.
#ifndef KESTROVA_VAULT_SERVICE
#define KESTROVA_VAULT_SERVICE "Kestrova device"
#endif
inline constexpr std::string_view kVaultService = KESTROVA_VAULT_SERVICE;
// The stop message of a use of the engine before `init` installed it.
inline constexpr std::string_view kNotInstalled = "engine::init runs in setup";

// Paths of the operations.
inline constexpr std::string_view kRedeemPath = "/pairing/public/1.0/redeem";
inline constexpr std::string_view kRefreshPath = "/credential/public/1.0/refresh";
inline constexpr std::string_view kRegisterPath = "/device/public/1.0/register";
inline constexpr std::string_view kReleasePath = "/device/public/1.0/release";
inline constexpr std::string_view kBatchPath = "/telemetry/public/1.0/batch";

// What the engine asks of the system; start-up passes the Linux backends.
struct System {
  std::shared_ptr<kestrova_core::vault::Keychain> keychain;
  kestrova_core::os::FactsSource facts;
};

// Everything an engine is built from. `init` fills it with the built-in settings; tests build
// their own (a service double's address and CA, a recording sleeper, a set clock).
struct Settings {
  // The service's https origin without a trailing "/"; request paths are appended as they are.
  std::string base_url;
  // A PEM file of extra trusted CA certificates, beside the system store; empty for none.
  std::filesystem::path ca_file;
  kestrova_core::vault::Vault vault;
  kestrova_core::os::FactsSource facts;
  // One overall limit per exchange.
  std::chrono::milliseconds timeout{20'000};
  // Never use a proxy from the environment (tests on loopback).
  bool no_proxy = false;
  // The wall clock the session expiry is compared with.
  std::function<kestrova_core::TimeStamp()> wall_clock = &kestrova_core::wall_now;
  // Sleeps whole seconds between busy retries.
  std::function<void(std::chrono::seconds)> sleep;
};

// The built-in settings of this build over the given system backends.
Settings built_in_settings(System system);

// The extra CA file a build setting names for the program at `executable`. A release carries
// the file inside its bundle and names it relative to the bundle: it is then taken in the
// folder three levels above the executable (Kestrova.app for Contents/MacOS/kestrova), never
// relative to the working folder (without an absolute `executable` there is none). An absolute
// setting stands as it is; empty means none.
std::filesystem::path ca_file_for(std::string_view setting, const std::filesystem::path& executable);
// This build's extra CA file for this program (`ca_file_for` its setting and the running
// executable); the service and the update site are trusted with it.
std::filesystem::path built_in_ca_file();

class Engine {
 public:
  // Loads the secrets from the vault (a new identity when it holds nothing), prepares the HTTP
  // client and the default headers, and writes the secrets back. Errors: the vault's text
  // wrapped over a "vault.unavailable" engine error when it cannot be read, "Invalid device
  // vault", "Missing device identity in vault", a base address that is not https, or the JSON
  // text of the "vault.unavailable" error when the secrets cannot be written.
  static kestrova_core::Result<std::unique_ptr<Engine>> create(Settings settings);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The signed-in call: under the call lock, refreshes the session when it expires within 30
  // seconds, then `request` with the access token.
  Reply call(std::string_view path, const kestrova_core::json::Value& body);

  // The request pipeline without the call lock: idempotency key by path class, busy retries
  // (at most 4 exchanges), outcome rules and the `pending` table. `access` signs it in.
  Reply request(std::string_view path, const kestrova_core::json::Value& body,
                std::optional<std::string> access = std::nullopt);

  // The access token, refreshed first when it expires within 30 seconds. Call with the call
  // lock held (`call` and `upload_batch` do).
  std::expected<std::string, EngineError> refresh_session();

  // One exchange: POST `body` to the path with `headers`, then `Content-Type`, the key and the
  // bearer token; logged; the reply envelope read.
  Reply send(std::string_view path, std::string_view body, const std::optional<std::string>& key,
             const std::optional<std::string>& access, const Headers& headers);

  // The default headers, then X-PLATFORM, X-DEVICE-ID, X-DEVICE-KEY, Accept-Language and
  // X-TIMEZONE; empty values left out.
  Headers request_headers();

  // Redeems a pairing code into a session; answers the stored member record.
  Reply pair(std::string_view code, std::string_view captcha);

  // Releases the device on the service, then forgets the session (also when the service
  // answers 404).
  std::expected<void, EngineError> release();

  // Registers the device (signed in) with the headphones' model when one is given.
  Reply register_device(const std::optional<std::string>& headphones_model);

  // Uploads one sealed batch, its id as the idempotency key, without retries.
  Reply upload_batch(std::string_view body, std::string_view batch_id);

  // Whether a session is stored. State lock only.
  bool paired();
  // A copy of the session's member record; null without a session. State lock only.
  UserRecord user();
  // Replaces the member record when a session exists and the record differs (strictly); a
  // vault failure is reported and otherwise ignored. State lock only.
  void set_user(const UserRecord& record);
  // A copy of the session, when there is one. State lock only.
  std::optional<Session> session();
  // Drops the session and every pending key and writes the secrets; waits for a running call.
  void forget_session();

  // The device id. State lock only.
  std::string device_id();
  // Replaces the page's language and time zone (already filtered by the caller).
  void set_locale(std::string language, std::string time_zone);
  // The page's language, "en" until the page said otherwise. Locale lock only.
  std::string language();
  // The page's time zone, the system's until the page said otherwise. Locale lock only.
  std::string time_zone();

  // The service's base address.
  const std::string& base_url() const;
  // The extra CA file trusted for the service; empty for none.
  const std::filesystem::path& ca_file() const;

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds the engine from the built-in settings over `system` and installs it. A later call
// answers success and keeps the installed engine. Errors as `Engine::create`.
kestrova_core::Result<void> init(System system);

// Installs `engine` as the process-wide engine unless one is installed; answers whether it was.
bool install(std::unique_ptr<Engine> engine);

// Whether an engine is installed.
bool is_installed();

// The process-wide engine; stops the process with kNotInstalled before one is installed.
Engine& installed();

// `Engine::request` of the given engine (the version check, the holder query).
Reply request(Engine& engine, std::string_view path, const kestrova_core::json::Value& body,
              std::optional<std::string> access = std::nullopt);

// `Engine::register_device` of the installed engine.
Reply register_device(const std::optional<std::string>& headphones_model);

// `Engine::upload_batch` of the installed engine.
Reply upload_batch(std::string_view body, std::string_view batch_id);

// The upgrade flag: set by every reply with HTTP status 426.
void set_upgrade_flag();
// Reads the upgrade flag and clears it in one step.
bool take_upgrade_flag();

}  // namespace kestrova_app::engine
