#include "kestrova_app/config/url.hpp"

#include <glib.h>

#include <memory>

namespace kestrova_app::config {
namespace {

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

std::string ascii_lower(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return -1;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  const std::string owned(text);
  // A NUL inside would end the text early for the parser; such an address is not one.
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  // Hosts are lower-cased and default ports dropped here; the path stays as written.
  std::unique_ptr<GUri, UriUnref> uri(
      g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::nullopt;
  Url url;
  url.scheme = ascii_lower(g_uri_get_scheme(uri.get()));
  url.host = ascii_lower(g_uri_get_host(uri.get()));
  url.has_userinfo = g_uri_get_userinfo(uri.get()) != nullptr;
  url.port = g_uri_get_port(uri.get());
  if (url.port == default_port(url.scheme)) url.port = -1;
  url.path = g_uri_get_path(uri.get());
  url.has_query = g_uri_get_query(uri.get()) != nullptr;
  url.has_fragment = g_uri_get_fragment(uri.get()) != nullptr;
  url.text = owned;
  return url;
}

}  // namespace kestrova_app::config
