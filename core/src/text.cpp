#include "kestrova_core/text.hpp"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "kestrova_core/panic.hpp"

namespace kestrova_core {

std::string lower(std::string_view text) {
  auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size())
    panic("SHA-256 is unavailable");
  return digest;
}

}  // namespace kestrova_core
