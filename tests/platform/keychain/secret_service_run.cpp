// The Secret Service keychain against a real gnome-keyring daemon (started by
// with_keyring.sh): items are stored, read, replaced and deleted byte for byte, the vault
// works through it, and a locked keyring is answered as locked without any unlock prompt.
#include <libsecret/secret.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "kestrova_core/vault/vault.hpp"
#include "kestrova_platform/keychain/secret_service.hpp"

namespace vault = kestrova_core::vault;
namespace keychain = kestrova_platform::keychain;

namespace {

constexpr std::string_view kService = "Kestrova integration";
// How long the cases that look at what the keyring answers wait for the answer: the program's
// own bound is for a service that never answers (a case of its own), and a busy machine under
// a sanitizer has taken longer than that for the first call's session set-up.
constexpr std::chrono::milliseconds kAnswerWait{60'000};
constexpr const char* kMarkerPath = "/kestrova/marker";

// Watches the session bus, as a monitor, for the calls that start a prompt: Unlock and
// CreateCollection on the Secret Service, and anything on one of its prompts.
class PromptWatch {
 public:
  PromptWatch() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (!connection_) {
      ADD_FAILURE() << "no monitor connection: " << error->message;
      g_error_free(error);
      return;
    }
    filter_ = g_dbus_connection_add_filter(connection_, &PromptWatch::on_message, this, nullptr);
    const gchar* rules[] = {
        "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
        "type='method_call',interface='org.freedesktop.Secret.Service',member='CreateCollection'",
        "type='method_call',interface='org.freedesktop.Secret.Prompt'",
        "type='method_call',path='/kestrova/marker'",
        nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << "not a monitor: " << error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }
  ~PromptWatch() {
    if (!connection_) return;
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  PromptWatch(const PromptWatch&) = delete;
  PromptWatch& operator=(const PromptWatch&) = delete;

  // The prompt calls seen so far, counting every message this process has sent on the session
  // bus before: a marker sent after them on the same connection must have come through first.
  int prompts() {
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return -1;
    }
    GVariant* reply = g_dbus_connection_call_sync(session, "org.freedesktop.secrets", kMarkerPath,
                                                  "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    g_object_unref(session);
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(seen_.wait_for(lock, std::chrono::seconds(60), [this] { return markers_ > 0; }))
        << "the monitor never saw the marker";
    return prompts_;
  }

 private:
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer self) {
    auto* watch = static_cast<PromptWatch*>(self);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    const char* path = g_dbus_message_get_path(message);
    {
      std::lock_guard lock(watch->mutex_);
      if (path && std::string_view(path) == kMarkerPath) {
        ++watch->markers_;
      } else {
        ++watch->prompts_;
      }
    }
    watch->seen_.notify_all();
    // A copy of someone else's call: a monitor must not answer it, so it stops here.
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  std::mutex mutex_;
  std::condition_variable seen_;
  int prompts_ = 0;
  int markers_ = 0;
};

}  // namespace

TEST(SecretService, StoresReadsReplacesAndDeletesBinaryData) {
  auto items = keychain::secret_service(kAnswerWait);
  const std::string first("one\0two\xFF\x01", 9);
  const std::string second(3000, '\0');

  EXPECT_EQ(items->read(kService, "binary").status, vault::kKeychainItemNotFound);
  EXPECT_EQ(items->update(kService, "binary", first), vault::kKeychainItemNotFound);
  ASSERT_EQ(items->add(kService, "binary", first), vault::kKeychainOk);
  EXPECT_EQ(items->add(kService, "binary", second), vault::kKeychainDuplicateItem);
  auto read = items->read(kService, "binary");
  ASSERT_EQ(read.status, vault::kKeychainOk);
  EXPECT_EQ(read.data, first);

  ASSERT_EQ(items->update(kService, "binary", second), vault::kKeychainOk);
  read = items->read(kService, "binary");
  ASSERT_EQ(read.status, vault::kKeychainOk);
  EXPECT_EQ(read.data, second);
  // Accounts are told apart.
  EXPECT_EQ(items->read(kService, "other").status, vault::kKeychainItemNotFound);

  EXPECT_EQ(items->remove(kService, "binary"), vault::kKeychainOk);
  EXPECT_EQ(items->remove(kService, "binary"), vault::kKeychainItemNotFound);
  EXPECT_EQ(items->read(kService, "binary").status, vault::kKeychainItemNotFound);
}

TEST(SecretService, KeepsTheVaultSecrets) {
  auto items = keychain::secret_service(kAnswerWait);
  const auto box = vault::Vault::keychain("Kestrova device", items);
  auto none = box.load();
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(box.store(R"({"deviceId":"a","session":null})"));
  ASSERT_TRUE(box.store(R"({"deviceId":"a","session":{"token":"é"}})"));
  auto loaded = box.load();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->value(), R"({"deviceId":"a","session":{"token":"é"}})");
  EXPECT_EQ(items->remove("Kestrova device", vault::kAccount), vault::kKeychainOk);
}

TEST(SecretService, ServiceThatDoesNotAnswerIsGivenUpOn) {
  const char* pid_text = std::getenv("KESTROVA_KEYRING_PID");
  ASSERT_NE(pid_text, nullptr) << "run through with_keyring.sh";
  const pid_t daemon = pid_t(std::atoi(pid_text));
  auto items = keychain::secret_service(kAnswerWait);
  ASSERT_EQ(items->read(kService, "frozen").status, vault::kKeychainItemNotFound);

  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  auto patient = keychain::secret_service(std::chrono::milliseconds(300));
  const auto read = patient->read(kService, "frozen");
  const auto stored = patient->add(kService, "frozen", "x");
  const auto waited = std::chrono::steady_clock::now() - started;
  ::kill(daemon, SIGCONT);
  EXPECT_EQ(read.status, vault::kKeychainInteractionNotAllowed);
  EXPECT_EQ(stored, vault::kKeychainInteractionNotAllowed);
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(SecretService, LockedKeyringDoesNotHangTheCaller) {
  auto items = keychain::secret_service(kAnswerWait);
  ASSERT_EQ(items->add(kService, "locked", "secret"), vault::kKeychainOk);

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  GList* collections = secret_service_get_collections(service);
  ASSERT_NE(collections, nullptr);
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 0);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  // Nothing may ask to unlock: without a display the prompter cannot start, and a prompt that
  // fails to start can leave its libsecret call waiting for ever.
  PromptWatch watch;
  auto items_now = keychain::secret_service();
  EXPECT_EQ(items_now->read(kService, "locked").status, vault::kKeychainInteractionNotAllowed);
  EXPECT_EQ(items_now->update(kService, "locked", "other"), vault::kKeychainInteractionNotAllowed);
  EXPECT_EQ(items_now->remove(kService, "locked"), vault::kKeychainInteractionNotAllowed);
  // A new item would go into the locked collection: refused too, not reported as stored.
  EXPECT_EQ(items_now->add(kService, "fresh", "x"), vault::kKeychainInteractionNotAllowed);
  // The vault reports it as a failure, never as an empty keychain.
  const auto loaded = vault::Vault::keychain(std::string(kService), items_now).load();
  EXPECT_EQ(loaded ? "loaded" : loaded.error().message(), "Keychain -25308");
  EXPECT_EQ(watch.prompts(), 0);
}
