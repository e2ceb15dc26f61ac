#include "kestrova_platform/keychain/secret_service.hpp"

#include <libsecret/secret.h>

#include <stop_token>
#include <string>
#include <utility>

#include "kestrova_core/log.hpp"
#include "kestrova_platform/keychain/bounded.hpp"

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

// A cancellable that is cancelled once stop is requested on the call's token.
class Cancellable {
 public:
  explicit Cancellable(std::stop_token stop)
      : cancellable_(g_cancellable_new()), on_stop_(std::move(stop), Cancel{cancellable_.object}) {}

  GCancellable* get() const { return cancellable_.object; }

 private:
  struct Cancel {
    GCancellable* cancellable;
    void operator()() const { g_cancellable_cancel(cancellable); }
  };
  // Declared in this order so that the callback is gone before the reference is dropped.
  Ref<GCancellable> cancellable_;
  std::stop_callback<Cancel> on_stop_;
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

// The service, once it is known that no call will have to ask the user anything.
struct Session {
  KeychainStatus status = vault::kKeychainOk;
  Ref<SecretService> service;
  // Whether there is a default collection (where new items go) at all.
  bool has_default = false;
};

// Connects and looks at the default collection, which holds our items. When it is locked the
// answer is kKeychainInteractionNotAllowed: unlocking would start a prompt, which without a
// display never completes and with one would wait on the user while the caller holds its lock.
Session open_session(GCancellable* cancellable) {
  GError* error = nullptr;
  Ref<SecretService> secrets(secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error));
  if (error) return {status_of(error, "connect"), {}, false};
  Ref<SecretCollection> collection(secret_collection_for_alias_sync(
      secrets.object, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error));
  if (error) return {status_of(error, "collection"), {}, false};
  if (collection.object && secret_collection_get_locked(collection.object)) {
    KLOG_WARN(kTarget, "keychain is locked");
    return {vault::kKeychainInteractionNotAllowed, {}, true};
  }
  return {vault::kKeychainOk, std::move(secrets), collection.object != nullptr};
}

// The item of (service, account), when the lookup succeeded (`status` is kKeychainOk).
struct Found {
  KeychainStatus status = vault::kKeychainOk;
  Ref<SecretItem> item;
};

// Looks the item up without unlocking anything. A locked item is reported as such, never as
// a missing one: callers would otherwise make a new identity over the one they cannot see.
Found find(const Session& session, const std::string& service, const std::string& account,
           GCancellable* cancellable) {
  GError* error = nullptr;
  GHashTable* attributes = secret_attributes_build(schema(), "service", service.c_str(),
                                                   "account", account.c_str(), nullptr);
  GList* items = secret_service_search_sync(
      session.service.object, schema(), attributes,
      SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancellable, &error);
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

KeychainRead read_item(const std::string& service, const std::string& account,
                       GCancellable* cancellable) {
  const Session session = open_session(cancellable);
  if (session.status != vault::kKeychainOk) return {session.status, {}};
  Found found = find(session, service, account, cancellable);
  if (found.status != vault::kKeychainOk) return {found.status, {}};
  SecretValue* value = secret_item_get_secret(found.item.object);
  if (!value) {
    GError* error = nullptr;
    secret_item_load_secret_sync(found.item.object, cancellable, &error);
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

KeychainStatus add_item(const std::string& service, const std::string& account,
                        const std::string& data, GCancellable* cancellable) {
  const Session session = open_session(cancellable);
  if (session.status != vault::kKeychainOk) return session.status;
  const Found existing = find(session, service, account, cancellable);
  if (existing.status == vault::kKeychainOk) return vault::kKeychainDuplicateItem;
  if (existing.status != vault::kKeychainItemNotFound) return existing.status;
  // Storing would have to create the collection first, which asks the user for its password.
  if (!session.has_default) {
    KLOG_WARN(kTarget, "keychain has no default collection");
    return vault::kKeychainInteractionNotAllowed;
  }
  SecretValue* value = binary_value(data);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, service.c_str(), value, cancellable, &error,
      "service", service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(value);
  if (error) return status_of(error, "add");
  return stored ? vault::kKeychainOk : vault::kKeychainInteractionNotAllowed;
}

KeychainStatus update_item(const std::string& service, const std::string& account,
                           const std::string& data, GCancellable* cancellable) {
  const Session session = open_session(cancellable);
  if (session.status != vault::kKeychainOk) return session.status;
  const Found existing = find(session, service, account, cancellable);
  if (existing.status != vault::kKeychainOk) return existing.status;
  SecretValue* value = binary_value(data);
  GError* error = nullptr;
  const gboolean stored =
      secret_item_set_secret_sync(existing.item.object, value, cancellable, &error);
  secret_value_unref(value);
  if (error) return status_of(error, "update");
  return stored ? vault::kKeychainOk : vault::kKeychainNotAvailable;
}

KeychainStatus remove_item(const std::string& service, const std::string& account,
                           GCancellable* cancellable) {
  const Session session = open_session(cancellable);
  if (session.status != vault::kKeychainOk) return session.status;
  const Found existing = find(session, service, account, cancellable);
  if (existing.status != vault::kKeychainOk) return existing.status;
  GError* error = nullptr;
  const gboolean removed = secret_item_delete_sync(existing.item.object, cancellable, &error);
  if (error) return status_of(error, "remove");
  return removed ? vault::kKeychainOk : vault::kKeychainNotAvailable;
}

// Every call runs through `bounded`: the texts it needs are copied in, because an abandoned
// call outlives the caller's arguments.
class SecretServiceKeychain final : public vault::Keychain {
 public:
  explicit SecretServiceKeychain(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  KeychainRead read(std::string_view service, std::string_view account) override {
    return bounded(timeout_, [s = std::string(service), a = std::string(account)](std::stop_token stop) {
      const Cancellable cancellable(std::move(stop));
      return read_item(s, a, cancellable.get());
    });
  }

  KeychainStatus add(std::string_view service, std::string_view account,
                     std::string_view data) override {
    return bounded(timeout_, [s = std::string(service), a = std::string(account),
                              d = std::string(data)](std::stop_token stop) {
             const Cancellable cancellable(std::move(stop));
             return KeychainRead{add_item(s, a, d, cancellable.get()), {}};
           }).status;
  }

  KeychainStatus update(std::string_view service, std::string_view account,
                        std::string_view data) override {
    return bounded(timeout_, [s = std::string(service), a = std::string(account),
                              d = std::string(data)](std::stop_token stop) {
             const Cancellable cancellable(std::move(stop));
             return KeychainRead{update_item(s, a, d, cancellable.get()), {}};
           }).status;
  }

  KeychainStatus remove(std::string_view service, std::string_view account) override {
    return bounded(timeout_, [s = std::string(service), a = std::string(account)](std::stop_token stop) {
             const Cancellable cancellable(std::move(stop));
             return KeychainRead{remove_item(s, a, cancellable.get()), {}};
           }).status;
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<vault::Keychain> secret_service(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceKeychain>(timeout);
}

}  // namespace kestrova_platform::keychain
