// The updater's HTTPS downloads (net/http.hpp): the manifest into memory, the archive into a
// file. Only https is spoken, redirects included (at most five are followed); servers are
// verified against the system's trust store plus an optional extra CA file; every body has a
// size cap, and a transfer that stalls is given up.
//
//   auto reply = updater::fetch_text(url, kManifestLimit, options);   // any HTTP status
//   auto saved = updater::fetch_file(url, staging / "update.tar.gz", kArchiveLimit, options);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kestrova_core/error.hpp"

namespace kestrova_app::updater {

struct FetchOptions {
  // Extra trusted CA certificates (PEM) beside the system's store; empty for none.
  std::filesystem::path ca_file;
  // Ignore proxies named by the environment (loopback tests).
  bool no_proxy = false;
  std::string user_agent;
  // The whole of a text fetch.
  std::chrono::seconds text_timeout{60};
  // The whole of a file download.
  std::chrono::seconds file_timeout{3600};
  // A download slower than `stall_bytes` a second for `stall_time` is given up.
  std::chrono::seconds stall_time{60};
  long stall_bytes = 1024;
};

struct TextReply {
  long status = 0;
  std::string body;
};

// GETs `url`: the final status and body of any reply. Fails when no whole reply came or the
// body is longer than `limit` bytes.
kestrova_core::Result<TextReply> fetch_text(const std::string& url, std::uint64_t limit, const FetchOptions& options);

// GETs `url` into `file`, which must not exist yet. Fails on a transport failure, a status
// outside 200 to 299 and a body longer than `limit` bytes; a file left by a failure holds
// an incomplete body.
kestrova_core::Result<void> fetch_file(const std::string& url, const std::filesystem::path& file, std::uint64_t limit,
                                       const FetchOptions& options);

}  // namespace kestrova_app::updater
