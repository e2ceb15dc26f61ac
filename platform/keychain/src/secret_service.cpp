#include "kestrova_platform/keychain/secret_service.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kestrova_core/log.hpp"

namespace kestrova_platform::keychain {
namespace {

namespace vault = kestrova_core::vault;
using vault::KeychainRead;
using vault::KeychainStatus;

constexpr std::string_view kTarget = "kestrova_platform::keychain";
constexpr const char* kSchemaName = "dalvene.zaviri.kestrova.GenericPassword";
constexpr const char* kContentType = "application/octet-stream";

const SecretSchema* schema() {
  static const SecretSchema* made = [] {
    auto* s = new SecretSchema{};
    s->name = kSchemaName;
    s->flags = SECRET_SCHEMA_NONE;
    s->attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s->attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return made;
}

// Cancels its cancellable when the time runs out before the operation ends.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, timeout] {
      std::unique_lock lock(mutex_);
      if (!ended_.wait_for(lock, timeout, [this] { return done_; }))
        g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread watcher_;
};

// Maps a failed call to a keychain status, keeping the service's own text in the log.
KeychainStatus status_of(GError* error, const char* operation) {
  KeychainStatus status = vault::kKeychainNotAvailable;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    status = vault::kKeychainInteractionNotAllowed;
  KLOG_WARN(kTarget, "keychain call failed", {"operation", operation},
            {"error", std::string(error->message)}, {"status", status});
  g_error_free(error);
  return status;
}

class SecretServiceKeychain final : public vault::Keychain {
 public:
  explicit SecretServiceKeychain(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  KeychainRead read(std::string_view service, std::string_view account) override {
    Deadline deadline(timeout_);
    return lookup(std::string(service), std::string(account), deadline);
  }

  KeychainStatus add(std::string_view service, std::string_view account,
                     std::string_view data) override {
    Deadline deadline(timeout_);
    const std::string s(service), a(account);
    const KeychainRead existing = lookup(s, a, deadline);
    if (existing.status == vault::kKeychainOk) return vault::kKeychainDuplicateItem;
    if (existing.status != vault::kKeychainItemNotFound) return existing.status;
    return store(s, a, data, deadline);
  }

  KeychainStatus update(std::string_view service, std::string_view account,
                        std::string_view data) override {
    Deadline deadline(timeout_);
    const std::string s(service), a(account);
    const KeychainRead existing = lookup(s, a, deadline);
    if (existing.status != vault::kKeychainOk) return existing.status;
    return store(s, a, data, deadline);
  }

  KeychainStatus remove(std::string_view service, std::string_view account) override {
    Deadline deadline(timeout_);
    const std::string s(service), a(account);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), deadline.cancellable(), &error,
                                                        "service", s.c_str(), "account",
                                                        a.c_str(), nullptr);
    if (error) return status_of(error, "remove");
    return removed ? vault::kKeychainOk : vault::kKeychainItemNotFound;
  }

 private:
  static KeychainRead lookup(const std::string& service, const std::string& account,
                             const Deadline& deadline) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), deadline.cancellable(), &error, "service", service.c_str(), "account",
        account.c_str(), nullptr);
    if (error) return {status_of(error, "read"), {}};
    if (!value) return {vault::kKeychainItemNotFound, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    KeychainRead read{vault::kKeychainOk, std::string(bytes ? bytes : "", bytes ? length : 0)};
    secret_value_unref(value);
    return read;
  }

  // Creates the item or replaces the data of the one with the same attributes.
  static KeychainStatus store(const std::string& service, const std::string& account,
                              std::string_view data, const Deadline& deadline) {
    SecretValue* value = secret_value_new(data.data(), gssize(data.size()), kContentType);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, service.c_str(), value, deadline.cancellable(),
        &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (error) return status_of(error, "store");
    return stored ? vault::kKeychainOk : vault::kKeychainNotAvailable;
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<vault::Keychain> secret_service(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceKeychain>(timeout);
}

}  // namespace kestrova_platform::keychain
