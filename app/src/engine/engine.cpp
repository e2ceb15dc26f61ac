/*
 * Sends the app's requests to the service and keeps the device identity, the session and the keys
 * of unfinished requests in a vault. A call first gets an access token, refreshed when near
 * expiry, then passes through request, which picks an idempotency key and repeats busy answers,
 * and send, which does one exchange and turns it into a Reply. The call lock, held across whole
 * exchanges, is taken first; the state lock guards the secrets and the locale lock the language
 * and zone. No mutex is recursive, so request must be entered without the state lock.
 */
#include "kestrova_app/engine/engine.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "kestrova_app/engine/facts.hpp"
#include "kestrova_app/engine/http.hpp"
#include "kestrova_app/engine/rules.hpp"
#include "kestrova_app/logs/http.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/os/bundle.hpp"
#include "kestrova_core/panic.hpp"

namespace kestrova_app::engine {
namespace json = kestrova_core::json;
using kestrova_core::Error;
using kestrova_core::Result;

namespace {

constexpr std::string_view kTarget = "kestrova_app::engine";
constexpr std::string_view kUserAgentProduct = "Kestrova/";
constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kDefaultLanguage = "en";
constexpr std::string_view kMethod = "POST";
constexpr std::string_view kInvalidVault = "Invalid device vault";
constexpr std::string_view kMissingIdentity = "Missing device identity in vault";
constexpr std::string_view kReadingVault = "reading the device vault";
constexpr std::uint16_t kUpgradeRequired = 426;
constexpr std::uint16_t kNotFound = 404;
constexpr std::uint16_t kSessionEndedStatus = 401;
// Exchanges of one keyed request: the first and at most this many repeats while busy.
constexpr int kBusyRepeats = 3;

std::atomic<bool> upgrade_wanted{false};
std::atomic<Engine*> installed_engine{nullptr};

EngineError session_ended() { return EngineError(kSessionEndedStatus, std::string(keys::kSessionEnded), "", "", 0); }

// Status 0 marks an error that carries no service status; the key alone tells such errors apart,
// and outcome depends on it.
EngineError network_error(std::string_view key) { return EngineError(0, std::string(key), "", "", 0); }

// A text member that is present and not empty.
std::optional<std::string> token_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    return std::nullopt;
  return found->get<std::string>();
}

// A session from a reply's token object, when it carries usable tokens and a readable expiry.
std::optional<Session> session_from(const json::Value& tokens, bool with_user) {
  auto access = token_member(tokens, "access");
  auto refresh = token_member(tokens, "refresh");
  auto expires = token_member(tokens, "accessExpiresAt");
  // The expiry stays as text in the session and is parsed here just to check it: refresh_due
  // treats an unreadable one as due, so keeping it would force a refresh on each call.
  if (!access || !refresh || !expires || !kestrova_core::parse_rfc3339(*expires)) return std::nullopt;
  Session session{std::move(*access), std::move(*refresh), json::Value(), std::move(*expires)};
  if (with_user)
    if (auto user = tokens.find("user"); user != tokens.end()) session.user = *user;
  return session;
}

void sleep_seconds(std::chrono::seconds wait) { std::this_thread::sleep_for(wait); }

}  // namespace

struct Engine::Impl {
  Impl(Settings s, HttpOptions http_options, Secrets loaded, Headers defaults_)
      : settings(std::move(s)), http(std::move(http_options)), defaults(std::move(defaults_)),
        secrets(std::move(loaded)), language(kDefaultLanguage), time_zone(zone_name()) {}

  Settings settings;
  HttpAgent http;
  Headers defaults;

  // Held through a whole exchange, refresh included, so two calls cannot both spend the same
  // refresh token. Taking it can therefore wait as long as another thread's request, with its busy
  // repeats.
  std::mutex call_lock;
  // Guards the secrets and their vault copy. It is released before each exchange, so a slow
  // service does not block readers such as paired or device_id.
  std::mutex state_lock;
  Secrets secrets;
  std::mutex locale_lock;
  std::string language;
  std::string time_zone;

  // Writes `next` to the vault; the failure's text when it could not be written. Called with
  // the state lock held, so the vault never sees two writes at once; the failure is reported
  // by the caller once the lock is released.
  std::optional<std::string> store(const Secrets& next) {
    auto stored = settings.vault.store(secrets_json(next));
    if (!stored) return stored.error().to_string();
    return std::nullopt;
  }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

// Builds an engine whose identity is already in the vault: load or create the secrets, assemble
// the parts, then save. An error at any step leaves no engine.
Result<std::unique_ptr<Engine>> Engine::create(Settings settings) {
  // Paths begin with a slash and are appended as they are in send, so an origin that ends in one
  // would give a doubled slash.
  if (!settings.base_url.starts_with(kHttpsScheme) || settings.base_url.ends_with('/'))
    return kestrova_core::fail("The service address must be an https origin: " + settings.base_url);
  if (!settings.sleep) settings.sleep = &sleep_seconds;
  if (!settings.wall_clock) settings.wall_clock = &kestrova_core::wall_now;

  auto loaded = settings.vault.load();
  if (!loaded) {
    const std::string text = loaded.error().to_string();
    if (text == kestrova_core::vault::kInvalidEncoding) return std::unexpected(std::move(loaded).error());
    // A vault that cannot be read never starts a new identity: the old one may still be there.
    return std::unexpected(as_error(network_error(keys::kVaultUnavailable))
                               .context(std::string(kReadingVault) + ": " + text));
  }
  Secrets secrets;
  if (!*loaded) {
    secrets = new_identity();
  } else {
    auto read = read_secrets(**loaded);
    if (!read) return kestrova_core::fail(std::move(read).error(), std::string(kInvalidVault));
    if (read->device_id.empty() || read->device_key.empty()) return kestrova_core::fail(std::string(kMissingIdentity));
    secrets = std::move(*read);
  }

  // Copies what it needs from the settings, as does the next line; both must come before the
  // settings are moved into Impl.
  HttpOptions http{std::string(kUserAgentProduct) + std::string(kAppVersion), settings.timeout, settings.ca_file, settings.no_proxy};
  Headers defaults = default_headers(system_facts(settings.facts));
  auto impl = std::make_unique<Impl>(std::move(settings), std::move(http), std::move(secrets), std::move(defaults));

  std::optional<std::string> failure;
  {
    // No other thread can see the object yet, but store expects the lock. Saving even secrets that
    // were just read makes an unwritable vault fail here and puts a new identity in the vault
    // before it is first sent.
    std::lock_guard state(impl->state_lock);
    failure = impl->store(impl->secrets);
  }
  if (failure) return kestrova_core::fail(on_vault_save_error(*failure).to_json());
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Reply Engine::call(std::string_view path, const json::Value& body) {
  std::lock_guard call_lock(impl_->call_lock);
  auto access = refresh_session();
  if (!access) return std::unexpected(std::move(access).error());
  return request(path, body, std::move(*access));
}

// Returns a usable access token, refreshing it when it is due. The caller must hold the call lock
// and not the state lock: this method takes the latter twice and lets it go during the exchange.
std::expected<std::string, EngineError> Engine::refresh_session() {
  Session copy;
  {
    std::lock_guard state(impl_->state_lock);
    if (!impl_->secrets.session) return std::unexpected(session_ended());
    copy = *impl_->secrets.session;
  }
  if (!refresh_due(copy.access_expires_at, impl_->settings.wall_clock())) return copy.access;

  json::Value body = json::Value::object();
  body["refreshToken"] = copy.refresh;
  const Reply reply = request(kRefreshPath, body);

  std::optional<std::string> failure;
  std::expected<std::string, EngineError> answer;
  {
    std::lock_guard state(impl_->state_lock);
    const auto& stored = impl_->secrets.session;
    // Only the tokens decide: a member record replaced by set_user meanwhile keeps the session.
    if (!stored || stored->access != copy.access || stored->refresh != copy.refresh ||
        stored->access_expires_at != copy.access_expires_at)
      return std::unexpected(session_ended());
    if (!reply) return std::unexpected(reply.error());
    const json::Value& content = *reply;
    auto fresh = session_from(content, false);
    // The service may have replaced the tokens already, yet none can be used from this reply, so
    // the result counts as uncertain.
    if (!fresh) return std::unexpected(uncertain_error());
    // Starts from the current secrets, not from the earlier copy, so a user record or pending key
    // changed during the exchange is kept. Memory follows only after the vault write succeeds.
    Secrets next = impl_->secrets;
    next.session->access = fresh->access;
    next.session->refresh = fresh->refresh;
    next.session->access_expires_at = fresh->access_expires_at;
    failure = impl_->store(next);
    if (!failure) {
      impl_->secrets = std::move(next);
      answer = fresh->access;
    }
  }
  if (failure) return std::unexpected(on_vault_save_error(*failure));
  return answer;
}

// Runs one request with the key its path calls for: none for read-only paths, a random one per
// request for fresh paths, and for the rest a key remembered in the vault until the outcome is
// certain.
Reply Engine::request(std::string_view path, const json::Value& body, std::optional<std::string> access) {
  const std::string text = body_text(body);
  const KeyClass kind = key_class(path);
  std::optional<std::string> key;
  std::string print;
  if (kind == KeyClass::fresh) key = random_id();
  if (kind == KeyClass::lasting) {
    print = fingerprint(path, body);
    std::optional<std::string> failure;
    {
      std::lock_guard state(impl_->state_lock);
      key = pending_key(impl_->secrets, print);
      if (!key) {
        Secrets next = impl_->secrets;
        add_pending_key(next, print, random_id());
        // The key is in the vault before the first send; after a crash or restart the same request
        // finds it again and the service can recognise the repeat.
        failure = impl_->store(next);
        if (!failure) {
          key = next.pending.at(print);
          impl_->secrets = std::move(next);
        }
      }
    }
    if (failure) return std::unexpected(on_vault_save_error(*failure));
  }

  const Headers headers = request_headers();
  Reply result = send(path, text, key, access, headers);
  if (!key) return result;
  // A busy answer followed by a success makes one wait and two sends. Four busy answers in a row
  // make three waits, and the last busy error is returned. The wait is taken from the latest
  // answer's own retry_after.
  for (int repeats = 0; !result && is_busy(result.error()) && repeats < kBusyRepeats; ++repeats) {
    impl_->settings.sleep(retry_wait(result.error().retry_after));
    result = send(path, text, key, access, headers);
  }

  // Must run before the error is rewritten below: outcome reads network.lost as uncertain and
  // keeps the key, while the network key it is rewritten to counts as definite and would drop it.
  if (kind == KeyClass::lasting && outcome(result) == Outcome::definite) {
    std::optional<std::string> failure;
    {
      std::lock_guard state(impl_->state_lock);
      if (impl_->secrets.pending.erase(print) > 0) failure = impl_->store(impl_->secrets);
    }
    if (failure) return std::unexpected(on_vault_save_error(*failure));
  }
  // A keyed request never reports "network.lost": its key makes a repeat safe.
  if (!result && result.error().status == 0 && result.error().key != keys::kHeaderRefused)
    return std::unexpected(network_error(keys::kNetwork));
  return result;
}

Reply Engine::send(std::string_view path, std::string_view body, const std::optional<std::string>& key,
                   const std::optional<std::string>& access, const Headers& headers) {
  const auto start = std::chrono::steady_clock::now();
  Headers logged = headers;
  logged.emplace_back("Content-Type", "application/json");
  if (key) logged.emplace_back("Idempotency-Key", *key);
  if (access) logged.emplace_back("Authorization", "Bearer " + *access);

  Headers sent;
  sent.emplace_back("Content-Type", "application/json");
  for (const auto& header : headers) sent.push_back(header);
  if (key) sent.emplace_back("Idempotency-Key", *key);
  if (access) sent.emplace_back("Authorization", "Bearer " + *access);
  std::erase_if(sent, [](const auto& header) { return header.second.empty(); });
  // A line break would end the header early and let the rest be read as another header. Checked
  // before connecting, so the refusal counts as a definite outcome: nothing was sent.
  for (const auto& [name, value] : sent) {
    if (!header_value_allowed(value)) {
      KLOG_WARN(kTarget, "request refused", {"error", fmt::format("{} {}: header {} holds a line break or NUL", kMethod, path, name)});
      return std::unexpected(network_error(keys::kHeaderRefused));
    }
  }

  const HttpExchange exchange = impl_->http.post(impl_->settings.base_url + std::string(path), sent, body);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto elapsed_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

  Reply result;
  std::string_view reply_body;
  // Without complete headers there is no status to interpret. A reply that broke off after its
  // headers takes the other branch, where its status still counts.
  if (exchange.failure != net::Failure::none && exchange.delivery != Delivery::reply_not_read) {
    const bool reached = exchange.delivery == Delivery::reached;
    KLOG_WARN(kTarget, "request failed", {"error", fmt::format("{} {}: {}", kMethod, path, exchange.error_text)},
              {"reached", reached});
    result = std::unexpected(network_error(reached ? keys::kNetworkLost : keys::kNetwork));
  } else {
    // Set before the body is looked at, so a 426 with an unreadable body still raises the flag.
    if (exchange.status == kUpgradeRequired) set_upgrade_flag();
    if (exchange.failure != net::Failure::none) {
      KLOG_WARN(kTarget, "reply not read", {"error", fmt::format("{} {}: {}", kMethod, path, exchange.error_text)});
      result = std::unexpected(network_error(keys::kNetworkLost));
    } else {
      reply_body = exchange.body;
      result = read_envelope(exchange.status, exchange.body, parse_retry_after(exchange.retry_after));
    }
  }
  logs::log_http(kMethod, path, exchange.status, logged, elapsed_ms, body, reply_body);
  return result;
}

// Builds a new list per request from the fixed defaults and the current identity and locale. Other
// code that needs both locks must take them in this order, or two threads could wait on each
// other.
Headers Engine::request_headers() {
  Headers headers = impl_->defaults;
  std::lock_guard state(impl_->state_lock);
  std::lock_guard locale(impl_->locale_lock);
  headers.emplace_back("X-PLATFORM", "MACOS");
  headers.emplace_back("X-DEVICE-ID", impl_->secrets.device_id);
  headers.emplace_back("X-DEVICE-KEY", impl_->secrets.device_key);
  headers.emplace_back("Accept-Language", impl_->language);
  headers.emplace_back("X-TIMEZONE", impl_->time_zone);
  return headers;
}

Reply Engine::pair(std::string_view code, std::string_view captcha) {
  std::lock_guard call_lock(impl_->call_lock);
  const DeviceFacts facts = system_facts(impl_->settings.facts);
  json::Value body = json::Value::object();
  body["code"] = std::string(code);
  body["captcha"] = std::string(captcha);
  // Takes the state lock, as request and user do below, so it must not be held here.
  body["deviceId"] = device_id();
  body["deviceName"] = first_chars(facts.name, kNameChars);
  body["model"] = facts.model;
  body["osVersion"] = facts.os_version;
  body["appVersion"] = std::string(kAppVersion);
  const Reply reply = request(kRedeemPath, body);
  if (!reply) return reply;

  json::Value tokens;
  if (reply->is_object())
    if (auto found = reply->find("tokens"); found != reply->end()) tokens = *found;
  auto session = session_from(tokens, true);
  // The service has used the code, but no session can be kept.
  if (!session) return std::unexpected(uncertain_error());

  std::optional<std::string> failure;
  {
    std::lock_guard state(impl_->state_lock);
    Secrets next = impl_->secrets;
    next.session = std::move(*session);
    next.pending.clear();
    failure = impl_->store(next);
    if (!failure) impl_->secrets = std::move(next);
  }
  if (failure) return std::unexpected(on_vault_save_error(*failure));
  return user();
}

// Gives up the pairing. A 404 is taken as already released; another error keeps the session, so
// the caller can try again. The call lock must be free on entry, because forget_session takes it.
std::expected<void, EngineError> Engine::release() {
  const Reply reply = request(kReleasePath, json::Value::object());
  if (!reply && reply.error().status != kNotFound) return std::unexpected(reply.error());
  forget_session();
  return {};
}

Reply Engine::register_device(const std::optional<std::string>& headphones_model) {
  const DeviceFacts facts = system_facts(impl_->settings.facts);
  json::Value body = json::Value::object();
  body["deviceId"] = device_id();
  body["name"] = first_chars(facts.name, kNameChars);
  body["model"] = facts.model;
  body["osVersion"] = facts.os_version;
  body["appVersion"] = std::string(kAppVersion);
  body["backgroundEnabled"] = true;
  body["tz"] = zone_name();
  if (headphones_model) body["airpodsModel"] = *headphones_model;
  return call(kRegisterPath, body);
}

// Goes straight to send: the batch id is the idempotency key, so nothing is stored as pending,
// busy answers are not repeated, and network.lost reaches the caller. A caller that tries again
// must pass the same id.
Reply Engine::upload_batch(std::string_view body, std::string_view batch_id) {
  std::lock_guard call_lock(impl_->call_lock);
  auto access = refresh_session();
  if (!access) return std::unexpected(std::move(access).error());
  return send(kBatchPath, body, std::string(batch_id), std::move(*access), request_headers());
}

bool Engine::paired() {
  std::lock_guard state(impl_->state_lock);
  return impl_->secrets.session.has_value();
}

UserRecord Engine::user() {
  std::lock_guard state(impl_->state_lock);
  return impl_->secrets.session ? impl_->secrets.session->user : UserRecord();
}

std::optional<Session> Engine::session() {
  std::lock_guard state(impl_->state_lock);
  return impl_->secrets.session;
}

// Does nothing without a session, and skips the vault write when the record is unchanged. It takes
// no call lock, so it can run during a refresh. A failed save is reported while the new record
// stays in memory.
void Engine::set_user(const UserRecord& record) {
  std::optional<std::string> failure;
  {
    std::lock_guard state(impl_->state_lock);
    auto& session = impl_->secrets.session;
    if (!session || json::strict_equal(session->user, record)) return;
    session->user = record;
    failure = impl_->store(impl_->secrets);
  }
  if (failure) on_vault_save_error(*failure);
}

// Waits for a running call to end, so that call cannot store tokens afterwards. The device id and
// key stay, and the session is gone from memory even when the save fails.
void Engine::forget_session() {
  std::optional<std::string> failure;
  {
    std::lock_guard call_lock(impl_->call_lock);
    std::lock_guard state(impl_->state_lock);
    impl_->secrets.session.reset();
    impl_->secrets.pending.clear();
    failure = impl_->store(impl_->secrets);
  }
  if (failure) on_vault_save_error(*failure);
}

std::string Engine::device_id() {
  std::lock_guard state(impl_->state_lock);
  return impl_->secrets.device_id;
}

void Engine::set_locale(std::string language, std::string time_zone) {
  std::lock_guard locale(impl_->locale_lock);
  impl_->language = std::move(language);
  impl_->time_zone = std::move(time_zone);
}

std::string Engine::language() {
  std::lock_guard locale(impl_->locale_lock);
  return impl_->language;
}

std::string Engine::time_zone() {
  std::lock_guard locale(impl_->locale_lock);
  return impl_->time_zone;
}

const std::string& Engine::base_url() const { return impl_->settings.base_url; }
const std::filesystem::path& Engine::ca_file() const { return impl_->settings.ca_file; }

std::filesystem::path ca_file_for(std::string_view setting, const std::filesystem::path& executable) {
  const std::filesystem::path named(setting);
  if (named.empty() || named.is_absolute()) return named;
  // Without the program's own place there is no bundle to look in: the system's store alone.
  if (!executable.is_absolute()) return {};
  // Three steps up from the program: for /Apps/K.app/Contents/MacOS/k they reach /Apps/K.app, so
  // the setting Contents/Resources/ca.pem is looked for inside that bundle.
  return executable.parent_path().parent_path().parent_path() / named;
}

std::filesystem::path built_in_ca_file() {
  const auto executable = kestrova_core::os::executable_path();
  return ca_file_for(KESTROVA_SERVICE_CA, executable ? *executable : std::filesystem::path());
}

Settings built_in_settings(System system) {
  Settings settings;
  settings.base_url = KESTROVA_SERVICE_URL;
  settings.ca_file = built_in_ca_file();
  settings.vault = kestrova_core::vault::Vault::keychain(std::string(kVaultService), std::move(system.keychain));
  settings.facts = std::move(system.facts);
  settings.sleep = &sleep_seconds;
  return settings;
}

Result<void> init(System system) {
  if (is_installed()) return {};
  auto engine = Engine::create(built_in_settings(std::move(system)));
  if (!engine) return std::unexpected(std::move(engine).error());
  install(std::move(*engine));
  return {};
}

bool install(std::unique_ptr<Engine> engine) {
  Engine* expected = nullptr;
  // One atomic step, so of several threads just one installs. The loser's engine is still owned by
  // the parameter and is destroyed on return.
  if (!installed_engine.compare_exchange_strong(expected, engine.get())) return false;
  // Process-wide and never destroyed: threads may call it until the process ends.
  (void)engine.release();
  return true;
}

bool is_installed() { return installed_engine.load() != nullptr; }

Engine& installed() {
  Engine* engine = installed_engine.load();
  if (!engine) kestrova_core::panic(kNotInstalled);
  return *engine;
}

Reply request(Engine& engine, std::string_view path, const json::Value& body, std::optional<std::string> access) {
  return engine.request(path, body, std::move(access));
}

Reply register_device(const std::optional<std::string>& headphones_model) {
  return installed().register_device(headphones_model);
}

Reply upload_batch(std::string_view body, std::string_view batch_id) {
  return installed().upload_batch(body, batch_id);
}

void set_upgrade_flag() { upgrade_wanted.store(true); }

bool take_upgrade_flag() { return upgrade_wanted.exchange(false); }

}  // namespace kestrova_app::engine
