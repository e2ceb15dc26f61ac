// Addresses as the shell's rules look at them: scheme, host and port, parsed, never matched
// as text. A rule that compared address texts would let "https://evil.example/?.kestrova.app/"
// pass for the product website; these parts come from a real parser, so it cannot.
//
//   auto url = config::parse_url(address);
//   if (url && url->scheme == "https" && url->host == "kestrova.app") ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova_app::config {

struct Url {
  // Lower case, without the ":".
  std::string scheme;
  // Lower case; empty for addresses without an authority ("about:blank", "mailto:a@b").
  std::string host;
  // Whether a user name (or password) stands before the host.
  bool has_userinfo = false;
  // The explicit port, or -1 when the address names none or names the scheme's default.
  int port = -1;
  // The path as written, percent escapes kept.
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
  // The whole address as it was given.
  std::string text;
};

// Parses an absolute address; nullopt for a relative or malformed one.
std::optional<Url> parse_url(std::string_view text);

}  // namespace kestrova_app::config
