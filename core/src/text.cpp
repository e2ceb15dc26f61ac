/*
 * Text helpers on top of ICU and Nettle: Unicode lower-casing, SHA-256 digests and Base64, each
 * independent of the others.
 */
#include "kestrova_core/text.hpp"

#include <nettle/base64.h>
#include <nettle/sha2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kestrova_core {

std::string lower(std::string_view text) {
  auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
  // The root locale keeps the system's language out of the result: Turkish rules would turn "I"
  // into a dotless "ı".
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  static_assert(SHA256_DIGEST_SIZE == 32);
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::array<std::uint8_t, 32> digest{};
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

std::string base64(std::string_view bytes) {
  // The encoder writes into this buffer without growing it, so the padded length is needed up
  // front: 4 bytes give 8 characters.
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return out;
}

}  // namespace kestrova_core
