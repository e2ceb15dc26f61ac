#include "kestrova_platform/keychain/secret_service.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

// Owns one GObject reference.
template <class T>
struct Ref {
  T* object = nullptr;
  Ref() = default;
  explicit Ref(T* owned) : object(owned) {}
  Ref(Ref&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(object, other.object);
    return *this;
  }
  ~Ref() {
    if (object) g_object_unref(object);
  }
};

// The item of (service, account), when the lookup succeeded (`status` is kKeychainOk).
struct Found {
  KeychainStatus status = vault::kKeychainOk;
  Ref<SecretItem> item;
};

// Looks the item up, unlocking its collection when the service allows that without the user.
// A locked item is reported as such, never as a missing one: callers would otherwise make a
// new identity over the one they cannot see.
Found find(const std::string& service, const std::string& account, const Deadline& deadline) {
  GError* error = nullptr;
  Ref<SecretService> secrets(
      secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &error));
  if (error) return {status_of(error, "connect"), {}};
  GHashTable* attributes = secret_attributes_build(schema(), "service", service.c_str(),
                                                   "account", account.c_str(), nullptr);
  GList* items = secret_service_search_sync(
      secrets.object, schema(), attributes,
      SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      deadline.cancellable(), &error);
  g_hash_table_unref(attributes);
  if (error) return {status_of(error, "search"), {}};
  Found found{vault::kKeychainItemNotFound, {}};
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (!secret_item_get_locked(item)) {
      found = {vault::kKeychainOk, Ref<SecretItem>(SECRET_ITEM(g_object_ref(item)))};
      break;
    }
    found.status = vault::kKeychainInteractionNotAllowed;
  }
  g_list_free_full(items, g_object_unref);
  if (found.status == vault::kKeychainInteractionNotAllowed)
    KLOG_WARN(kTarget, "keychain item is locked", {"service", service});
  return found;
}

SecretValue* binary_value(std::string_view data) {
  return secret_value_new(data.data(), gssize(data.size()), kContentType);
}

class SecretServiceKeychain final : public vault::Keychain {
 public:
  explicit SecretServiceKeychain(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  KeychainRead read(std::string_view service, std::string_view account) override {
    Deadline deadline(timeout_);
    Found found = find(std::string(service), std::string(account), deadline);
    if (found.status != vault::kKeychainOk) return {found.status, {}};
    SecretValue* value = secret_item_get_secret(found.item.object);
    if (!value) {
      GError* error = nullptr;
      secret_item_load_secret_sync(found.item.object, deadline.cancellable(), &error);
      if (error) return {status_of(error, "read"), {}};
      value = secret_item_get_secret(found.item.object);
    }
    if (!value) return {vault::kKeychainParam, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    KeychainRead read{vault::kKeychainOk, std::string(bytes ? bytes : "", bytes ? length : 0)};
    secret_value_unref(value);
    return read;
  }

  KeychainStatus add(std::string_view service, std::string_view account,
                     std::string_view data) override {
    Deadline deadline(timeout_);
    const std::string s(service), a(account);
    const Found existing = find(s, a, deadline);
    if (existing.status == vault::kKeychainOk) return vault::kKeychainDuplicateItem;
    if (existing.status != vault::kKeychainItemNotFound) return existing.status;
    SecretValue* value = binary_value(data);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, s.c_str(), value, deadline.cancellable(), &error,
        "service", s.c_str(), "account", a.c_str(), nullptr);
    secret_value_unref(value);
    if (error) return status_of(error, "add");
    return stored ? vault::kKeychainOk : vault::kKeychainInteractionNotAllowed;
  }

  KeychainStatus update(std::string_view service, std::string_view account,
                        std::string_view data) override {
    Deadline deadline(timeout_);
    const Found existing = find(std::string(service), std::string(account), deadline);
    if (existing.status != vault::kKeychainOk) return existing.status;
    SecretValue* value = binary_value(data);
    GError* error = nullptr;
    const gboolean stored =
        secret_item_set_secret_sync(existing.item.object, value, deadline.cancellable(), &error);
    secret_value_unref(value);
    if (error) return status_of(error, "update");
    return stored ? vault::kKeychainOk : vault::kKeychainNotAvailable;
  }

  KeychainStatus remove(std::string_view service, std::string_view account) override {
    Deadline deadline(timeout_);
    const Found existing = find(std::string(service), std::string(account), deadline);
    if (existing.status != vault::kKeychainOk) return existing.status;
    GError* error = nullptr;
    const gboolean removed =
        secret_item_delete_sync(existing.item.object, deadline.cancellable(), &error);
    if (error) return status_of(error, "remove");
    return removed ? vault::kKeychainOk : vault::kKeychainNotAvailable;
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<vault::Keychain> secret_service(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceKeychain>(timeout);
}

}  // namespace kestrova_platform::keychain
