/*
 * Reads the update manifest from JSON and picks the download for this machine. Reading checks the
 * version, the optional notes and date, then takes either a table of downloads by platform or a
 * single download from the top level. Choosing tries the platform keys in order against that
 * table, unless the single download is set. The https check comes at this last step, so a manifest
 * can be read successfully and still yield no usable download.
 */
#include "kestrova_app/updater/manifest.hpp"

#include <sys/utsname.h>

#include "kestrova_core/json.hpp"

namespace kestrova_app::updater {
namespace {

namespace json = kestrova_core::json;
using kestrova_core::fail;
using kestrova_core::Result;

constexpr std::string_view kUnreadable = "the update manifest cannot be read";

// Both members are required; `where` goes into the error so that it tells which entry was
// incomplete.
Result<Download> read_download(const json::Value& object, std::string_view where) {
  auto url = json::required<std::string>(object, "url");
  if (!url) return fail(std::move(url).error(), std::string(where));
  auto signature = json::required<std::string>(object, "signature");
  if (!signature) return fail(std::move(signature).error(), std::string(where));
  return Download{std::move(*url), std::move(*signature)};
}

std::string joined(std::span<const std::string> keys) {
  std::string out;
  for (const auto& key : keys) out += (out.empty() ? "" : ", ") + key;
  return out;
}

}  // namespace

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

Result<Manifest> read_manifest(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value).error(), std::string(kUnreadable));
  if (!value->is_object()) return fail(std::string(kUnreadable) + ": it is not a JSON object");

  Manifest manifest;
  auto version = json::required<std::string>(*value, "version");
  if (!version) return fail(std::move(version).error(), std::string(kUnreadable));
  const auto parsed = parse_version(*version);
  if (!parsed) return fail(std::string(kUnreadable) + ": version \"" + *version + "\" is not a semantic version");
  manifest.version_text = std::move(*version);
  manifest.version = *parsed;

  auto notes = json::member<std::string>(*value, "notes");
  if (!notes) return fail(std::move(notes).error(), std::string(kUnreadable));
  manifest.notes = std::move(*notes);

  auto pub_date = json::member<std::string>(*value, "pub_date");
  if (!pub_date) return fail(std::move(pub_date).error(), std::string(kUnreadable));
  // An absent date is fine, but one that is present and malformed rejects the whole manifest.
  if (*pub_date) {
    manifest.pub_date = kestrova_core::parse_rfc3339(**pub_date);
    if (!manifest.pub_date)
      return fail(std::string(kUnreadable) + ": pub_date \"" + **pub_date + "\" is not an RFC 3339 time");
  }

  auto platforms = json::member<json::Value>(*value, "platforms");
  if (!platforms) return fail(std::move(platforms).error(), std::string(kUnreadable));
  // A platforms object rules out the top-level download, even when it is empty: the manifest is
  // then read without error, and choosing from it fails.
  if (*platforms) {
    if (!(*platforms)->is_object()) return fail(std::string(kUnreadable) + ": platforms is not an object");
    for (const auto& [key, entry] : (*platforms)->items()) {
      auto download = read_download(entry, "platform " + key);
      // One bad entry rejects the manifest, even if it belongs to another platform.
      if (!download) return fail(std::move(download).error(), std::string(kUnreadable));
      manifest.platforms.emplace(key, std::move(*download));
    }
    return manifest;
  }
  auto everywhere = read_download(*value, "no platforms");
  if (!everywhere) return fail(std::move(everywhere).error(), std::string(kUnreadable));
  manifest.everywhere = std::move(*everywhere);
  return manifest;
}

// The order is the preference: "x86_64" gives "linux-x86_64-app", then "linux-x86_64" as the
// fallback.
std::vector<std::string> platform_keys(std::string_view arch) {
  const std::string base = "linux-" + std::string(arch);
  return {base + "-app", base};
}

// On the two known architectures the key follows what the program was built for, not what the
// running kernel reports; uname is asked only on others.
std::vector<std::string> platform_keys() {
#if defined(__x86_64__)
  return platform_keys("x86_64");
#elif defined(__aarch64__)
  return platform_keys("aarch64");
#else
  utsname name{};
  uname(&name);
  return platform_keys(name.machine);
#endif
}

Result<Download> choose_download(const Manifest& manifest, std::span<const std::string> keys) {
  // A download for every platform wins outright, and the keys are then not looked up.
  const Download* chosen = manifest.everywhere ? &*manifest.everywhere : nullptr;
  for (const auto& key : keys) {
    if (chosen) break;
    if (const auto found = manifest.platforms.find(key); found != manifest.platforms.end()) chosen = &found->second;
  }
  if (!chosen) return fail("the update manifest has no download for this platform (" + joined(keys) + ")");
  // Only the chosen address is tested, so a non-https one under another platform's key does not
  // block this update.
  if (!is_https(chosen->url)) return fail("the update's download address is not https: " + chosen->url);
  return *chosen;
}

}  // namespace kestrova_app::updater
