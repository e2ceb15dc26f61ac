/*
 * Looks for a newer release and installs it. create checks the settings and turns them into a
 * service with a parsed key, a parsed running version and one set of fetch options. check reads
 * the manifest and yields an Update only for a higher version, which the caller then hands to
 * install. install downloads into a staging folder, verifies, unpacks and swaps, in that order, so
 * nothing is unpacked before both the signature and the signed version have been accepted.
 */
#include "kestrova_app/updater/service.hpp"

#include "kestrova_app/engine/engine.hpp"
#include "kestrova_app/updater/install.hpp"
#include "kestrova_app/updater/unpack.hpp"
#include "kestrova_core/log.hpp"

namespace kestrova_app::updater {
namespace {

namespace fs = std::filesystem;
using kestrova_core::fail;
using kestrova_core::Result;

constexpr std::string_view kTarget = "kestrova_app::updater";
constexpr long kNoContent = 204;
constexpr long kFirstSuccess = 200;
constexpr long kLastSuccess = 299;

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The signed version must be the manifest's: both read as semantic versions, "v" dropped.
Result<void> check_signed_version(const std::string& comment, const Update& update) {
  // `comment` must be the one verify_file returned. Without this test a validly signed archive of
  // an old version would pass under a newer number in the manifest.
  const auto signed_text = signed_version(comment);
  if (!signed_text) return fail("the update signature's trusted comment names no version");
  const auto signed_as = parse_version(*signed_text);
  if (!signed_as || *signed_as != update.parsed)
    return fail("the update signature is for version \"" + *signed_text + "\", not " + update.version);
  return {};
}

}  // namespace

Settings build_settings() {
  // The update site is trusted as the service is.
  return Settings{.endpoint = KESTROVA_UPDATE_URL, .pubkey = KESTROVA_UPDATE_PUBKEY,
                  .ca_file = engine::built_in_ca_file()};
}

// Refuses unusable settings before any request is made, so a service that exists has an https
// address, a readable key and a version to compare with.
Result<UpdateService> UpdateService::create(const Settings& settings, std::string_view running_version,
                                            std::vector<std::string> platform_keys) {
  constexpr std::string_view kUnusable = "the update settings cannot be used";
  if (!is_https(settings.endpoint))
    return fail(std::string(kUnusable) + ": the manifest address is not https: " + settings.endpoint);
  // Tested ahead of read_public_key so that a build without a key gets its own message, not one
  // about a malformed key file.
  if (is_blank(settings.pubkey)) return fail(std::string(kUnusable) + ": this build has no update key");
  auto key = read_public_key(settings.pubkey);
  if (!key) return fail(std::move(key).error(), std::string(kUnusable));
  const auto running = parse_version(running_version);
  if (!running) return fail(std::string(kUnusable) + ": the running version is not a semantic version");

  UpdateService service;
  service.settings_ = settings;
  service.key_ = *key;
  service.running_ = *running;
  service.platform_keys_ = std::move(platform_keys);
  // These options go with the manifest request and the archive download alike.
  service.fetch_.ca_file = settings.ca_file;
  service.fetch_.no_proxy = settings.no_proxy;
  service.fetch_.user_agent = "Kestrova/" + std::string(running_version);
  return service;
}

// An error means the check failed, nullopt that there is nothing newer, and a value that an update
// can be installed.
Result<std::optional<Update>> UpdateService::check() const {
  auto reply = fetch_text(settings_.endpoint, kManifestLimit, fetch_);
  if (!reply) return fail(std::move(reply).error(), "fetching the update manifest");
  // 204 lies inside the success range below but carries no body, so it must be handled before the
  // manifest is parsed.
  if (reply->status == kNoContent) return std::nullopt;
  if (reply->status < kFirstSuccess || reply->status > kLastSuccess)
    return fail("the update manifest was answered with HTTP status " + std::to_string(reply->status));
  auto manifest = read_manifest(reply->body);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  // An equal or older version is no update, so a manifest set back to an earlier release causes no
  // downgrade. Because this comes before choose_download, a failure to choose a download matters
  // only when there is something newer.
  if (!(manifest->version > running_)) return std::nullopt;
  auto download = choose_download(*manifest, platform_keys_);
  if (!download) return std::unexpected(std::move(download).error());
  return Update{std::move(manifest->version_text), std::move(manifest->version), std::move(*download)};
}

// `executable` is the program's path relative to the bundle, not an absolute one.
Result<void> UpdateService::install(const Update& update, const fs::path& bundle, const fs::path& executable) const {
  // Parsed first, so a malformed signature costs neither a staging folder nor a download.
  auto signature = read_signature(update.download.signature);
  if (!signature) return std::unexpected(std::move(signature).error());
  auto staging = Staging::create(bundle);
  if (!staging) return std::unexpected(std::move(staging).error());

  if (auto fetched = fetch_file(update.download.url, staging->archive(), kArchiveLimit, fetch_); !fetched)
    return fail(std::move(fetched).error(), "downloading the update");
  auto comment = verify_file(key_, *signature, staging->archive());
  if (!comment) return std::unexpected(std::move(comment).error());
  if (auto matches = check_signed_version(*comment, update); !matches) return matches;

  if (auto unpacked = unpack(staging->archive(), staging->unpacked()); !unpacked) return unpacked;
  std::error_code ignored;
  // A failed removal is ignored, since the steps below use only the unpacked folder.
  fs::remove(staging->archive(), ignored);
  // Any error up to this point returns before the swap, with the installed bundle still in place.
  auto fresh = unpacked_bundle(staging->unpacked(), executable);
  if (!fresh) return std::unexpected(std::move(fresh).error());
  if (auto swapped = swap_bundle(*fresh, bundle); !swapped) return swapped;

  // The old version now sits in the staging folder; the update stands even when it stays.
  if (auto removed = staging->remove(); !removed)
    KLOG_WARN(kTarget, "old version not removed", {"error", removed.error().to_string()});
  return {};
}

}  // namespace kestrova_app::updater
