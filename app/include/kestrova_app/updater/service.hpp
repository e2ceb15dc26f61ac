// The update service: reads the manifest, decides whether it offers an update for this
// build, and installs one: download beside the bundle, signature check, unpacking, exchange.
//
// Whether and when to install is not its business (the updater decides); it only promises
// that the installed bundle changes in exactly one way, the exchange with a checked, fully
// unpacked new bundle, and that every failure before it leaves the installed bundle as it
// was and nothing of the download behind.
//
//   auto service = updater::UpdateService::create(updater::build_settings(), "1.0.1",
//                                                 updater::platform_keys());
//   auto found = service->check();                         // nullopt: no update
//   if (found && *found) service->install(**found, bundle, "Contents/MacOS/kestrova");
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_app/updater/fetch.hpp"
#include "kestrova_app/updater/manifest.hpp"
#include "kestrova_app/updater/minisign.hpp"
#include "kestrova_core/error.hpp"

namespace kestrova_app::updater {

// The largest manifest read.
inline constexpr std::uint64_t kManifestLimit = 1024 * 1024;
// The largest archive downloaded.
inline constexpr std::uint64_t kArchiveLimit = 256ULL * 1024 * 1024;

struct Settings {
  // The manifest's https address.
  std::string endpoint;
  // The Base64 text of the minisign public key file that signs updates (152 characters).
  std::string pubkey;
  // Extra trusted CA certificates (PEM) beside the system's store; empty for none.
  std::filesystem::path ca_file;
  // Ignore proxies named by the environment (loopback tests).
  bool no_proxy = false;
};

// The settings this executable was built with.
Settings build_settings();

// An update the manifest offers for this build.
struct Update {
  // The manifest's `version` as written.
  std::string version;
  Version parsed;
  Download download;
};

class UpdateService {
 public:
  // Fails when the settings cannot be used: an endpoint that is not https, a key that is not
  // a minisign public key (an empty key included) or a running version that is not semantic.
  static kestrova_core::Result<UpdateService> create(const Settings& settings, std::string_view running_version,
                                                     std::vector<std::string> platform_keys);

  // Reads the manifest. No update for HTTP status 204 and for a version not greater than the
  // running one, whatever else the manifest holds. Fails on a request without a reply, a
  // status outside 200 to 299, an unreadable manifest, no entry for this platform and a
  // download address that is not https.
  kestrova_core::Result<std::optional<Update>> check() const;

  // Installs `update` in place of `bundle`, whose program is `executable` (relative to the
  // bundle; the new bundle must hold it too). The archive is downloaded into a staging folder
  // beside the bundle and must verify with the key, with a trusted comment whose "version:"
  // is the manifest's version; then it is unpacked there and exchanged with the bundle. Any
  // failure removes the staging folder with the download and leaves the bundle untouched.
  kestrova_core::Result<void> install(const Update& update, const std::filesystem::path& bundle,
                                      const std::filesystem::path& executable) const;

 private:
  UpdateService() = default;
  Settings settings_;
  PublicKey key_;
  Version running_;
  std::vector<std::string> platform_keys_;
  FetchOptions fetch_;
};

}  // namespace kestrova_app::updater
