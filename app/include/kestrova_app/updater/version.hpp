// Semantic versions of releases, as the update manifest and the signatures name them.
//
// A version is MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional build
// metadata after "+" (semver.org 2.0.0). Versions order by their numbers, then their
// pre-release part (a release is newer than any of its pre-releases), then their build
// metadata (none is older than any):
//
//   auto offered = updater::parse_version("1.0.2-beta.1");
//   if (offered && *offered > *updater::parse_version("1.0.1")) { ... an update ... }
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_app::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after "-" and after "+"; empty when absent.
  std::vector<std::string> pre;
  std::vector<std::string> build;

  // The order of the manifest's comparison: numbers, pre-release, then build metadata.
  // Numeric identifiers compare as numbers and sort before alphanumeric ones, which compare
  // by bytes; a shorter list that is a prefix of a longer one sorts first.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Reads a strict semantic version: numbers without leading zeros that fit 64 bits, non-empty
// identifiers of ASCII letters, digits and "-", numeric pre-release identifiers without
// leading zeros. With `allow_v`, one leading "v" is dropped first. Anything else: nullopt.
std::optional<Version> parse_version(std::string_view text, bool allow_v = true);

}  // namespace kestrova_app::updater
