// The application context: everything the desktop shell is built from, fixed when the
// executable is built. The facts, the one window "main", the security policy of the page
// and the embedded front end (the asset table).
//
// The asset table is made by the build's asset packer (tools/asset_pack) from the page's
// build output: each file compressed as one brotli stream, plus the SHA-256 hash sources
// of the script modules and of each HTML document's inline scripts. The shell serves it
// under its own scheme:
//
//   const auto context = config::build_context(config::embedded_assets());
//   auto served = config::serve(context, "/settings");  // the entry document, with its policy
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::config {

inline constexpr std::string_view kProductName = "Kestrova";
// The version and build number, settings of the build (1.0.1 and 11 unless a release says
// otherwise). They are defined in a translation unit of their own, so that a release with
// another version recompiles that file alone.
extern const std::string_view kVersion;
extern const std::string_view kBuild;
inline constexpr std::string_view kIdentifier = "dalvene.zaviri.kestrova";
inline constexpr std::string_view kPackageName = "kestrova";

// The label of the panel window and of its page.
inline constexpr std::string_view kMainLabel = "main";

// The product website, a setting of the build.
#ifndef KESTROVA_WEBSITE_URL
#define KESTROVA_WEBSITE_URL "https://kestrova.app"
#endif
inline constexpr std::string_view kWebsiteUrl = KESTROVA_WEBSITE_URL;

// Where the page is served from: "kestrova://app/". Custom schemes are what WebKitGTK
// serves from memory; the shell never serves the page over http or https.
inline constexpr std::string_view kAssetScheme = "kestrova";
inline constexpr std::string_view kAssetHost = "app";
inline constexpr std::string_view kAssetOrigin = "kestrova://app";
inline constexpr std::string_view kEntryDocument = "index.html";

struct WindowConfig {
  std::string_view label = kMainLabel;
  std::string_view url = kEntryDocument;
  std::string_view title = kProductName;
  int width = 400;
  int height = 640;
  bool center = true;
  bool resizable = false;
  bool visible = false;
  bool decorations = false;
  bool always_on_top = true;
  bool skip_taskbar = true;
  bool shadow = true;
  bool focus = true;
  bool transparent = false;
};

// One file of the front end: its path below the build output with a leading "/", and its
// bytes as one brotli stream.
struct Asset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// The hash sources of one HTML document's inline scripts.
struct HtmlScripts {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  // Sorted by path (bytes).
  std::span<const Asset> assets;
  // "'sha256-…'" of every script module, by path.
  std::span<const std::string_view> script_hashes;
  std::span<const HtmlScripts> html_scripts;

  // The asset under exactly this path, or null.
  const Asset* find(std::string_view path) const;
};

// The table the build packed into this executable.
const AssetTable& embedded_assets();

struct Context {
  WindowConfig window;
  // Directive name → its sources, before the hashes of a served document are added.
  std::map<std::string, std::string> policy;
  AssetTable assets;
  // Whether the web view's inspector may be opened: only in development builds.
  bool developer_tools = false;
};

// Assembles the context around the asset table. Never fails.
Context build_context(const AssetTable& assets);

// A served asset.
struct Served {
  // The asset's path in the table.
  std::string path;
  std::string body;
  std::string content_type;
  // The Content-Security-Policy header, for HTML documents only.
  std::optional<std::string> policy;
};

// Answers a request for `request_path` (the address's path): a trailing "/" dropped and
// percent escapes decoded; empty means the entry document; otherwise the asset, the asset
// with ".html", the folder's "index.html", and last the entry document itself. Fails when
// nothing is found or the stored stream does not decode.
kestrova_core::Result<Served> serve(const Context& context, std::string_view request_path);

// The policy of the HTML document `path`: the directives, with the global script hashes
// and the document's own after "'self'" in "script-src".
std::string policy_text(const Context& context, std::string_view html_path);

// The content type for a path by its extension.
std::string_view content_type(std::string_view path);

// The bytes of one brotli stream; fails on a damaged stream.
kestrova_core::Result<std::string> decompress(std::span<const std::uint8_t> brotli);

}  // namespace kestrova_app::config
