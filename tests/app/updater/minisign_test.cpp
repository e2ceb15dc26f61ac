// Signatures made by Debian's minisign tool, checked by our reader and verifier.
#include "kestrova_app/updater/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/update_kit.hpp"

namespace kestrova_app::updater {
namespace {

namespace fs = std::filesystem;
using kestrova_test::base64;
using kestrova_test::read_file;
using kestrova_test::unbase64;
using kestrova_test::write_file;

// Shares one folder and two key pairs among its tests, since both are made once for the suite, and
// gives each test a new archive. The keys must not be changed by a test; the archive may be.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the keys are stored in it, and teardown deletes in the
    // reverse order.
    dir_ = new kestrova_test::TempDir();
    key_ = new kestrova_test::SigningKey(dir_->path() / "key");
    other_ = new kestrova_test::SigningKey(dir_->path() / "other");
  }
  static void TearDownTestSuite() {
    delete other_;
    delete key_;
    delete dir_;
  }

  void SetUp() override {
    // Named after the running test, so one that overwrites its archive does not disturb the others
    // in the shared folder.
    archive_ = dir_->path() / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".tar.gz");
    write_file(archive_, "the archive's bytes\n");
  }

  static PublicKey public_key() {
    auto key = read_public_key(key_->public_key());
    // EXPECT and not ASSERT, because gtest's fatal checks return without a value and so do not fit
    // a function that returns a key.
    EXPECT_TRUE(key) << key.error().to_string();
    return *key;
  }

  // Decodes a signature file, changes it and encodes it again.
  static std::string edited(const std::string& signature_base64, std::string_view from, std::string_view to) {
    // The whole signature file travels as Base64, so the edit is made on the decoded text. Only
    // the first match is replaced and no signature is made anew, so the signatures inside still
    // cover the old text.
    std::string text = unbase64(signature_base64);
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return base64(text);
  }

  static kestrova_test::TempDir* dir_;
  static kestrova_test::SigningKey* key_;
  static kestrova_test::SigningKey* other_;
  fs::path archive_;
};

kestrova_test::TempDir* Minisign::dir_ = nullptr;
kestrova_test::SigningKey* Minisign::key_ = nullptr;
kestrova_test::SigningKey* Minisign::other_ = nullptr;

TEST_F(Minisign, VerifiesAPrehashedSignatureAndAnswersTheTrustedComment) {
  const auto signature = read_signature(key_->sign(archive_, "timestamp:1\tfile:a.tar.gz\tversion:1.0.2"));
  ASSERT_TRUE(signature) << signature.error().to_string();
  // Success answers the trusted comment, so a caller gets its text only after both the archive and
  // the comment have passed.
  const auto comment = verify_file(public_key(), *signature, archive_);
  ASSERT_TRUE(comment) << comment.error().to_string();
  EXPECT_EQ(*comment, "timestamp:1\tfile:a.tar.gz\tversion:1.0.2");
  EXPECT_EQ(signed_version(*comment), "1.0.2");
}

TEST_F(Minisign, RefusesATamperedArchive) {
  const auto signature = read_signature(key_->sign(archive_, "version:1.0.2"));
  ASSERT_TRUE(signature);
  // The signature was read before this write, so it still covers the shorter text without the "!".
  write_file(archive_, "the archive's bytes!\n");
  const auto comment = verify_file(public_key(), *signature, archive_);
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error().to_string(), "the update archive does not match its signature");
}

TEST_F(Minisign, RefusesLegacySignatures) {
  constexpr std::string_view kLegacy = "only prehashed signatures (minisign -S) are accepted";
  // One that minisign itself made in the legacy form, over the archive's own bytes.
  const auto made = read_signature(key_->sign(archive_, "version:1.0.2", true));
  // The refusal comes from read_signature, so a legacy signature never gets as far as verify_file.
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().to_string().find(kLegacy), std::string::npos) << made.error().to_string();

  // A release's signature relabelled as legacy: its Ed25519 signature covers the archive's
  // BLAKE2b-512 hash, so read as legacy it would vouch for a 64-byte file holding that hash.
  const std::string release = key_->sign(archive_, "version:1.0.2");
  std::string text = unbase64(release);
  // The second line holds the signature. Its decoded bytes begin with two letters for the
  // algorithm: "ED" for prehashed, "Ed" for legacy.
  const auto line = text.find('\n') + 1;
  const auto line_size = text.find('\n', line) - line;
  std::string raw_line = unbase64(text.substr(line, line_size));
  ASSERT_EQ(raw_line.substr(0, 2), "ED");
  raw_line.replace(0, 2, "Ed");
  // Two bytes replace two bytes, so the Base64 line keeps its length and the rest of the file its
  // place.
  text.replace(line, line_size, base64(raw_line));
  const auto relabelled = read_signature(base64(text));
  ASSERT_FALSE(relabelled);
  EXPECT_NE(relabelled.error().to_string().find(kLegacy), std::string::npos) << relabelled.error().to_string();

  // With no key and the maximum size of 64 bytes, crypto_generichash gives the plain BLAKE2b-512
  // hash that the signature covers.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  const std::string bytes = read_file(archive_);
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     nullptr, 0);
  const fs::path forged = dir_->path() / "forged";
  // The size is passed because the hash may contain zero bytes, at which a C string would end.
  write_file(forged, std::string(reinterpret_cast<const char*>(hash.data()), hash.size()));
  const auto genuine = read_signature(release);
  ASSERT_TRUE(genuine);
  // The same signature is first accepted for the real archive, so the refusal below can only come
  // from the other file.
  EXPECT_TRUE(verify_file(public_key(), *genuine, archive_));
  const auto over_hash = verify_file(public_key(), *genuine, forged);
  ASSERT_FALSE(over_hash) << "the hash file is hashed again, never taken as the signed bytes";
  EXPECT_EQ(over_hash.error().to_string(), "the update archive does not match its signature");
}

TEST_F(Minisign, RefusesATamperedTrustedComment) {
  // Reading succeeds because read_signature checks only the form. The archive is untouched and
  // passes, so the error names the comment, which has a signature of its own.
  const auto signature = read_signature(edited(key_->sign(archive_, "version:1.0.2"), "version:1.0.2", "version:1.0.9"));
  ASSERT_TRUE(signature);
  const auto comment = verify_file(public_key(), *signature, archive_);
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error().to_string(), "the update signature's trusted comment does not match its signature");
}

TEST_F(Minisign, RefusesAnotherKeysSignatureByItsKeyId) {
  const auto signature = read_signature(other_->sign(archive_, "version:1.0.2"));
  ASSERT_TRUE(signature);
  const auto comment = verify_file(public_key(), *signature, archive_);
  ASSERT_FALSE(comment);
  // The archive check would fail for this key too. Getting the key id message instead shows that
  // the ids are compared first, and both are named.
  EXPECT_NE(comment.error().to_string().find("signed with another key (key id " + key_id_text(signature->key_id) +
                                             ", expected " + key_id_text(public_key().key_id) + ")"),
            std::string::npos)
      << comment.error().to_string();
  // The key id is printed as minisign prints it.
  EXPECT_NE(read_file(dir_->path() / "key/key.pub").find(key_id_text(public_key().key_id)), std::string::npos);
}

TEST_F(Minisign, RefusesTheOtherKeyEvenUnderThisKeysId) {
  // A signature by another key relabelled with this key's id still fails the check itself.
  const auto mine = read_signature(key_->sign(archive_, "version:1.0.2"));
  auto theirs = read_signature(other_->sign(archive_, "version:1.0.2"));
  ASSERT_TRUE(mine && theirs);
  // The id is only a label beside the signature. Copying it gets past the id comparison and leaves
  // the Ed25519 check to refuse.
  theirs->key_id = mine->key_id;
  const auto comment = verify_file(public_key(), *theirs, archive_);
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error().to_string(), "the update archive does not match its signature");
}

TEST_F(Minisign, RefusesMalformedKeysAndSignatures) {
  const std::string key_file = read_file(dir_->path() / "key/key.pub");
  // The Base64 line after the comment, with its newline still on it.
  const std::string key_line = key_file.substr(key_file.find('\n') + 1);
  struct KeyCase {
    std::string text;
    const char* error;
  };
  // A bare key line without its comment is no key file. Twenty characters decode to 15 bytes,
  // which is too short. The 42 bytes of "x" do have the right length, 2 for the algorithm, 8 for
  // the id and 32 for the key, so they are refused for their first two bytes.
  const KeyCase keys[] = {
      {"", "not a minisign public key file"},
      {"not base64!", "not Base64"},
      {key_->public_key() + "=", "not Base64"},
      {base64(key_line), "not a minisign public key file"},
      {base64("untrusted comment: k\n" + key_line.substr(0, 20) + "\n"), "not an Ed25519 key"},
      {base64("untrusted comment: k\n" + base64(std::string(42, 'x')) + "\n"), "not an Ed25519 key"},
  };
  for (const auto& c : keys) {
    const auto key = read_public_key(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_NE(key.error().to_string().find(c.error), std::string::npos) << key.error().to_string();
  }
  // Blank space and line ends around the Base64 are ignored.
  EXPECT_TRUE(read_public_key("  \n" + key_->public_key() + "\n\t"));

  const std::string good = unbase64(key_->sign(archive_, "version:1.0.2"));
  std::vector<std::string> lines;
  // Relies on a newline after every line, the last included: `end` is then always found and `at`
  // finally reaches the size.
  for (std::size_t at = 0; at < good.size();) {
    const auto end = good.find('\n', at);
    lines.push_back(good.substr(at, end - at));
    at = end + 1;
  }
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature, which covers the comment.
  ASSERT_EQ(lines.size(), 4u);
  const std::string raw_line = unbase64(lines[1]);
  // Only the algorithm letters differ and the length stays right, so the algorithm is the one
  // thing left to refuse.
  const std::string unknown_algorithm = base64("Xx" + raw_line.substr(2));
  struct SignatureCase {
    std::string text;
    const char* error;
  };
  // Each entry spoils one thing. Cutting four characters from the signature line leaves valid
  // Base64 but 71 bytes in place of 74, which are 2 for the algorithm, 8 for the id and 64 for the
  // signature. The last entry puts those 74 bytes where a global signature of 64 belongs.
  const SignatureCase signatures[] = {
      {"", "not a minisign signature file"},
      {"%%%", "not Base64"},
      {base64(lines[0] + "\n" + lines[1] + "\n"), "not a minisign signature file"},
      {base64("comment\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n"), "not a minisign signature file"},
      {base64(lines[0] + "\n" + lines[1] + "\nversion:1.0.2\n" + lines[3] + "\n"), "not a minisign signature file"},
      {base64(lines[0] + "\n" + lines[1].substr(4) + "\n" + lines[2] + "\n" + lines[3] + "\n"), "signature line"},
      {base64(lines[0] + "\n" + unknown_algorithm + "\n" + lines[2] + "\n" + lines[3] + "\n"), "unknown signature algorithm"},
      {base64(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[1] + "\n"), "global signature"},
  };
  for (const auto& c : signatures) {
    const auto signature = read_signature(c.text);
    ASSERT_FALSE(signature) << c.text;
    EXPECT_NE(signature.error().to_string().find(c.error), std::string::npos) << signature.error().to_string();
  }
  // Line ends written by another system read the same.
  const auto crlf = read_signature(base64(lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3] + "\r\n"));
  ASSERT_TRUE(crlf);
  // A "\r" left on the comment would change the signed text, and verify_file below would then
  // refuse it.
  EXPECT_EQ(crlf->trusted_comment, "version:1.0.2");
  EXPECT_TRUE(verify_file(public_key(), *crlf, archive_));
}

TEST(SignedVersion, TakesTheFirstVersionField) {
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  };
  // Fields are separated by tabs only, so "version:" after a space belongs to the timestamp field,
  // and in "file:version:1.0.2" it is part of a value. The name is matched by case. A field with
  // nothing after the colon gives an empty string, which differs from having no such field.
  const Case cases[] = {
      {"version:1.0.2", "1.0.2"},
      {"timestamp:17\tfile:k.tar.gz\tversion:v1.0.2", "v1.0.2"},
      {"version:1.0.2\tversion:9.9.9", "1.0.2"},
      {"version:", ""},
      {"timestamp:17 version:1.0.2", std::nullopt},
      {"Version:1.0.2", std::nullopt},
      {"", std::nullopt},
      {"file:version:1.0.2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;
}

TEST(KeyIdText, PrintsTheIdAsMinisignDoesWithoutLeadingZeros) {
  struct Case {
    KeyId id;
    const char* text;
  };
  // The id is stored with its lowest byte first and printed as one number, so the last byte leads.
  // Zeros are dropped by digit and not by byte: a leading 0x01 prints as "1". Zeros further in
  // stay, as 0xB0 followed by 0x03 gives "B003".
  const Case cases[] = {
      {{0xB9, 0x03, 0xB0, 0x9B, 0x4B, 0xF0, 0xCF, 0x00}, "CFF04B9BB003B9"},
      {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, "123456789ABCDEF"},
      {{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}, "FEDCBA9876543210"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_id_text(c.id), c.text);
}

}  // namespace
}  // namespace kestrova_app::updater
