/*
 * Runs the vault over a file and over a fake keychain and checks what load and store report. Load
 * has three outcomes that are kept apart: an error, a success without a value when nothing was
 * stored, and a success with text. The keychain cases share the fake with the vault, so they can
 * plant items, force a status and count calls directly.
 */
#include "kestrova_core/vault/vault.hpp"

#include <cerrno>


#include <gtest/gtest.h>

#include "kestrova_core/vault/write.hpp"
#include "support/fake_keychain.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vault = kestrova_core::vault;
namespace fs = std::filesystem;

TEST(FileVault, LoadsWhatWasStored) {
  kestrova_test::TempDir dir;
  const auto box = vault::Vault::file(dir / "secrets" / "device.json");
  auto missing = box.load();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // The NUL in the middle would cut the text short if any step treated it as a C string.
  const std::string text = std::string(R"({"deviceId":"é"})") + '\0' + "tail";
  ASSERT_TRUE(box.store(text));
  ASSERT_TRUE(box.store(text + "2"));
  auto loaded = box.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->value(), text + "2");
}

TEST(FileVault, LoadFailures) {
  kestrova_test::TempDir dir;
  kestrova_test::write_file(dir / "latin1", "caf\xE9");
  fs::create_directories(dir / "folder");
  struct Case {
    const char* file;
    std::string error;
  };
  // 0xE9 opens a three-byte UTF-8 sequence but is the last byte of its file, so it cannot be
  // decoded. The folder fails earlier, in the read itself.
  const Case cases[] = {
      {"latin1", std::string(vault::kInvalidEncoding)},
      {"folder", vault::system_error_text(EISDIR)},
  };
  for (const auto& c : cases) {
    auto loaded = vault::Vault::file(dir / c.file).load();
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_EQ(loaded.error().message(), c.error);
  }
}

TEST(KeychainVault, StoreAddsThenUpdatesTheOneItem) {
  auto keychain = std::make_shared<kestrova_test::FakeKeychain>();
  const auto box = vault::Vault::keychain("Kestrova device", keychain);
  auto none = box.load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(box.store("first"));
  ASSERT_TRUE(box.store("second"));
  // The first store adds. The second store's add finds the item there and an update follows: two
  // adds, one update.
  EXPECT_EQ(keychain->calls().adds, 2);
  EXPECT_EQ(keychain->calls().updates, 1);
  EXPECT_EQ(keychain->item("Kestrova device", "state"), "second");
  auto loaded = box.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->value(), "second");
}

TEST(KeychainVault, EmptyDataLoadsAsEmptyTextAndBadBytesAreRefused) {
  auto keychain = std::make_shared<kestrova_test::FakeKeychain>();
  const auto box = vault::Vault::keychain("Kestrova device", keychain);
  // An item with no bytes is still an item, so load gives an empty text here and not the missing
  // value.
  ASSERT_EQ(keychain->add("Kestrova device", "state", ""), vault::kKeychainOk);
  auto empty = box.load();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value(), "");

  // 0xC3 needs a continuation byte after it, and 0x28 is a plain "(".
  ASSERT_EQ(keychain->update("Kestrova device", "state", "\xC3\x28"), vault::kKeychainOk);
  auto bad = box.load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), vault::kInvalidEncoding);
}

TEST(KeychainVault, FailingKeychainIsReportedWithItsStatus) {
  auto keychain = std::make_shared<kestrova_test::FakeKeychain>();
  const auto box = vault::Vault::keychain("Kestrova device", keychain);
  keychain->fail_with(vault::kKeychainInteractionNotAllowed);
  auto loaded = box.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "Keychain -25308");
  auto stored = box.store("x");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "Keychain -25308");
  // Only an existing item leads from add to update; any other status ends the store at once.
  EXPECT_EQ(keychain->calls().updates, 0);
}
