// The update manifest: the JSON document on the product website that names the newest
// release, and for each platform the address of its archive and the archive's signature.
//
//   {"version": "1.0.2", "notes": "…", "pub_date": "2026-01-05T09:00:00Z",
//    "platforms": {"linux-x86_64-app": {"url": "https://…/Kestrova.app.tar.gz",
//                                       "signature": "<Base64 of the .minisig file>"}}}
//
// Without `platforms`, a top-level `url` and `signature` serve every platform. This build's
// keys are "linux-<arch>-app", then "linux-<arch>", with <arch> "x86_64" or "aarch64":
//
//   auto manifest = updater::read_manifest(body);
//   if (manifest && manifest->version > running) {
//     auto download = updater::choose_download(*manifest, updater::platform_keys());
//   }
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_app/updater/version.hpp"
#include "kestrova_core/error.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_app::updater {

// Where one platform's archive is and what it is signed with.
struct Download {
  std::string url;
  // The Base64 text of the archive's minisign signature file.
  std::string signature;
};

struct Manifest {
  // `version` as the manifest wrote it, and read.
  std::string version_text;
  Version version;
  std::optional<std::string> notes;
  std::optional<kestrova_core::TimeStamp> pub_date;
  // By platform key; empty when the manifest has one download for every platform.
  std::map<std::string, Download> platforms;
  std::optional<Download> everywhere;
};

// Reads a manifest. Fails ("the update manifest …") on text that is not a JSON object, on a
// `version` that is not a semantic version (a leading "v" allowed), on `notes` that is not
// text, on a `pub_date` that is not an RFC 3339 time, on a platform entry without text `url`
// and `signature`, and when neither `platforms` nor both top-level `url` and `signature` are
// there. Unknown members are skipped; null counts as absent.
kestrova_core::Result<Manifest> read_manifest(std::string_view text);

// The platform keys to look for, in order: "linux-<arch>-app", "linux-<arch>".
std::vector<std::string> platform_keys(std::string_view arch);
// The keys of this build's architecture.
std::vector<std::string> platform_keys();

// Whether `url` starts with the scheme "https" (in any case) and "://" and names more.
bool is_https(std::string_view url);

// The entry of the first key that `platforms` holds (or the top-level download when there
// are no platforms). Fails when no key matches and when the address is not https.
kestrova_core::Result<Download> choose_download(const Manifest& manifest, std::span<const std::string> keys);

}  // namespace kestrova_app::updater
