/*
 * Parses semantic versions and puts them in a total order. parse_version cuts the text from the
 * back: build metadata, then the pre-release, then exactly three numbers, with nullopt for
 * anything malformed. The order compares the numbers, then the pre-release lists, then the build
 * lists. Build metadata therefore counts, unlike in the precedence rules of Semantic Versioning:
 * 1.0.0+2 is newer than 1.0.0+1.
 */
#include "kestrova_app/updater/version.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace kestrova_app::updater {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// "0" passes and "01" does not. A value beyond 64 bits makes from_chars report an error, so it
// gives nullopt instead of wrapping.
std::optional<std::uint64_t> number(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty parts fail in is_identifier, which refuses "", "a..b" and "a.". With
// numbers_without_zeros, as for pre-releases, "rc.01" is refused as well, while "0a" passes
// because it is not all digits.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numbers_without_zeros) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    if (!is_identifier(part)) return std::nullopt;
    if (numbers_without_zeros && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Numeric identifiers by value (a longer run of digits is larger once leading zeros, which
// only build metadata may carry, are set aside), before alphanumeric ones, which go by bytes.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_number = is_digits(a), b_number = is_digits(b);
  if (a_number && b_number) {
    const auto trim = [](std::string_view s) {
      const auto first = s.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    const auto x = trim(a), y = trim(b);
    // 007 against 12 compares "7" with "12", and the shorter is smaller. No conversion is needed,
    // so digit runs of any length work.
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (const auto by_value = x.compare(y); by_value != 0) return by_value <=> 0;
    // The values are equal and only leading zeros differ. Going by bytes keeps unequal texts from
    // comparing equal: "01" comes before "1".
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (const auto order = compare_identifier(a[i], b[i]); order != 0) return order;
  // When one list begins the other, the shorter is lower: alpha comes before alpha.1, and no build
  // metadata before any.
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (const auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
    return order;
  // A release is newer than its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (const auto order = compare_lists(a.pre, b.pre); order != 0) return order;
  return compare_lists(a.build, b.build);
}

std::optional<Version> parse_version(std::string_view text, bool allow_v) {
  if (allow_v && text.starts_with('v')) text.remove_prefix(1);
  Version version;
  // Build metadata goes first because it may contain dashes: in 1.0.0+a-b the dash must not start
  // a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; 1.0.0-rc-1 has the single identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto value = number(text.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return version;
}

}  // namespace kestrova_app::updater
