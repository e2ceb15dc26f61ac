// Every address the page can ask the URL opener to open, as the page's own sources build it
// (web/scripts/opened-addresses.mjs reads them), must be one the program's opener admits: a
// link the opener refuses does nothing when clicked. The website's address is the program's
// own, as the shell hands it to the page.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kestrova_app/config/context.hpp"
#include "kestrova_app/config/permissions.hpp"
#include "kestrova_core/json.hpp"

namespace {

namespace config = kestrova_app::config;

constexpr std::string_view kWebsiteMark = "{websiteUrl}";

struct Opened {
  std::string address;
  std::string at;
};

// Runs the lister in the page's folder; its lines, and whether it ended well.
std::vector<Opened> opened_addresses(bool& ok) {
  const std::string command = "cd '" KESTROVA_WEB_DIR "' && '" KESTROVA_NODE "' scripts/opened-addresses.mjs";
  std::FILE* pipe = popen(command.c_str(), "r");
  std::vector<Opened> found;
  if (!pipe) return found;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ok = pclose(pipe) == 0;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto line = kestrova_core::json::parse(text.substr(start, end - start));
    if (line && line->is_object() && (*line)["address"].is_string() && (*line)["at"].is_string())
      found.push_back({(*line)["address"].get<std::string>(), (*line)["at"].get<std::string>()});
  }
  return found;
}

TEST(OpenerScope, AdmitsEveryAddressThePageOpens) {
  bool ok = false;
  const auto opened = opened_addresses(ok);
  ASSERT_TRUE(ok) << "the page's addresses could not be read";
  bool website = false, settings = false;
  for (const auto& [written, at] : opened) {
    std::string address = written;
    if (address.starts_with(kWebsiteMark)) {
      address.replace(0, kWebsiteMark.size(), config::kWebsiteUrl);
      website = true;
    }
    settings = settings || address.starts_with("ms-settings:");
    EXPECT_TRUE(config::url_allowed(address)) << address << " (opened at " << at << ")";
  }
  // The lister found the page's openers at all: the website's pages and a settings link.
  EXPECT_TRUE(website && settings) << opened.size() << " addresses found";
}

}  // namespace
