// Which TLS servers the program trusts, and the check of a server's certificate chain.
//
// A server is trusted when its chain leads to an authority of the system's certificate store
// (Debian's bundle of the authorities that ca-certificates trusts) or to one of the extra
// CA certificates the build names, and its certificate names the host (or IP address) that
// was asked for and may serve TLS. The store is not loaded as a whole: it is indexed once by
// the authorities' names (where each stands in the file: a few KB for Debian's, indexed again
// when the file changes), and each check reads and parses only the authorities whose names the
// chain mentions. A full parsed store costs GnuTLS about 4 MB, held for as long as a
// connection lives.
//
//   auto extra = net::read_authorities(ca_file);              // once per stream
//   if (auto refused = net::verify_server(chain, "api.example.com", *extra)) fail(*refused);
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_core/error.hpp"

namespace kestrova_app::net {

// Where TLS servers are verified: the system's store, and an extra CA file when given.
struct Trust {
  std::optional<std::filesystem::path> extra_ca;
};

// The system's certificate store: one PEM file of the trusted authorities.
inline constexpr const char* kSystemStore = "/etc/ssl/certs/ca-certificates.crt";

// The certificates (DER) of a PEM file of authorities. An error when the file cannot be read
// or holds no certificate, or one that cannot be parsed.
kestrova_core::Result<std::vector<std::string>> read_authorities(const std::filesystem::path& file);

// Checks the chain a server presented (DER, its own certificate first) for `host`, a DNS
// name or an IP address, against the authorities of `store` (a PEM file, the system's by
// default) and `extra` (DER, as `read_authorities` gives them). Nothing when it is trusted;
// otherwise why it is not, as a text for people.
std::optional<std::string> verify_server(std::span<const std::string_view> chain, const std::string& host,
                                         std::span<const std::string> extra,
                                         const std::filesystem::path& store = kSystemStore);

}  // namespace kestrova_app::net
