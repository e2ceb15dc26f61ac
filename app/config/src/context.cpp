/*
 * Turns a request path into a file of the embedded front end, ready to send. The serve function
 * normalises the path, tries a fixed list of candidate names through the table's binary search,
 * unpacks the hit and labels it with its content type. HTML hits also get a policy, built from the
 * directives that build_context laid down and the script hashes of the table. Nothing here is
 * cached or changed after the context is built, so each request decompresses its asset anew.
 */
#include "kestrova_app/config/context.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace kestrova_app::config {
namespace {

constexpr std::string_view kHtmlExtension = ".html";

// Returns -1 for a character that is no hex digit, which percent_decode takes as the sign to keep
// the "%" literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow, so a "%" at the very end or one place before it is copied
    // as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%2F" high is 2 and low is 15, giving 47, the "/". Decoding is a single pass:
        // "%2541" becomes "%41" and is not decoded again.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

// Binary search, so it relies on the table being sorted by path bytes. The result points into the
// table's own storage and is not a copy.
const Asset* AssetTable::find(std::string_view path) const {
  const auto at = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const Asset& asset, std::string_view key) { return asset.path < key; });
  if (at == assets.end() || at->path != path) return nullptr;
  return &*at;
}

Context build_context(const AssetTable& assets) {
  Context context;
  context.policy = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      // Commands travel through a script-message handler, not through requests.
      {"connect-src", "'self'"},
      {"img-src", "'self' data:"},
      {"font-src", "'self' data:"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
  };
  // Copies only the spans; the storage behind them must outlive the context.
  context.assets = assets;
#ifdef KESTROVA_DEVELOPER_TOOLS
  context.developer_tools = true;
#endif
  return context;
}

std::string policy_text(const Context& context, std::string_view html_path) {
  std::string text;
  for (const auto& [directive, sources] : context.policy) {
    if (!text.empty()) text += "; ";
    text += directive;
    text += ' ';
    text += sources;
    if (directive != "script-src") continue;
    for (const auto hash : context.assets.script_hashes) {
      text += ' ';
      text += hash;
    }
    // Hashes of other documents are left out, so a page's policy admits only its own inline
    // scripts besides the shared ones.
    for (const auto& document : context.assets.html_scripts) {
      if (document.path != html_path) continue;
      for (const auto hash : document.hashes) {
        text += ' ';
        text += hash;
      }
    }
  }
  return text;
}

std::string_view content_type(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},         {".woff2", "font/woff2"},    {".png", "image/png"},
      {".svg", "image/svg+xml"},    {".json", "application/json"}, {".ico", "image/x-icon"},
  };
  // The match is case-sensitive; a path with no listed ending falls through to the generic binary
  // type.
  for (const auto& kind : kKinds)
    if (path.ends_with(kind.extension)) return kind.type;
  return "application/octet-stream";
}

kestrova_core::Result<std::string> decompress(std::span<const std::uint8_t> brotli) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return kestrova_core::fail("the brotli decoder could not be made");
  std::string out;
  std::size_t available_in = brotli.size();
  const std::uint8_t* next_in = brotli.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t chunk[16384];
  // Each round drains up to 16384 bytes. A truncated stream asks for more input, which ends the
  // loop without success.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
  }
  // Bytes left over after a complete stream count as damage too.
  const bool whole = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!whole) return kestrova_core::fail("damaged compressed asset");
  return out;
}

kestrova_core::Result<Served> serve(const Context& context, std::string_view request_path) {
  std::string_view raw = request_path;
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = kEntryDocument;

  // For "settings" the order is "/settings", "/settings.html", "/settings/index.html",
  // "/index.html". The last one lets an unknown path still open the page.
  const std::string candidates[] = {"/" + path, "/" + path + std::string(kHtmlExtension), "/" + path + "/index.html",
                                    "/" + std::string(kEntryDocument)};
  const Asset* asset = nullptr;
  for (const auto& candidate : candidates) {
    asset = context.assets.find(candidate);
    if (asset) break;
  }
  if (!asset) return kestrova_core::fail("no asset for " + std::string(request_path));
  auto body = decompress(asset->brotli);
  if (!body) return kestrova_core::fail(std::move(body).error(), "serving " + std::string(asset->path));

  Served served;
  served.path = asset->path;
  served.body = std::move(*body);
  served.content_type = content_type(asset->path);
  // Uses the path of the asset found, not the one requested, so the hashes match the document
  // really sent.
  if (asset->path.ends_with(kHtmlExtension)) served.policy = policy_text(context, asset->path);
  return served;
}

}  // namespace kestrova_app::config
