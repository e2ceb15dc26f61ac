// The Secret Service keychain against a real gnome-keyring daemon (started by
// with_keyring.sh): items are stored, read, replaced and deleted byte for byte, the vault
// works through it, and a locked keyring makes calls give up instead of hanging.
#include <libsecret/secret.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "kestrova_core/vault/vault.hpp"
#include "kestrova_platform/keychain/secret_service.hpp"

namespace vault = kestrova_core::vault;
namespace keychain = kestrova_platform::keychain;

namespace {

constexpr std::string_view kService = "Kestrova integration";

}  // namespace

TEST(SecretService, StoresReadsReplacesAndDeletesBinaryData) {
  auto items = keychain::secret_service();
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
  auto items = keychain::secret_service();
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
  auto items = keychain::secret_service();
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
  auto items = keychain::secret_service();
  ASSERT_EQ(items->add(kService, "locked", "secret"), vault::kKeychainOk);

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  GList* collections = secret_service_get_collections(service);
  ASSERT_NE(collections, nullptr);
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 0);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  const auto started = std::chrono::steady_clock::now();
  auto patient = keychain::secret_service(std::chrono::milliseconds(500));
  const auto read = patient->read(kService, "locked");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(read.status, vault::kKeychainInteractionNotAllowed);
  EXPECT_EQ(patient->update(kService, "locked", "other"), vault::kKeychainInteractionNotAllowed);
  EXPECT_EQ(patient->remove(kService, "locked"), vault::kKeychainInteractionNotAllowed);
  // A new item would go into the locked collection: refused too, not reported as stored.
  EXPECT_NE(patient->add(kService, "fresh", "x"), vault::kKeychainOk);
  EXPECT_LT(waited, std::chrono::seconds(10));
}
