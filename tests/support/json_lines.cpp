/*
 * Turns a text file into JSON values by parsing each line on its own, in file order.
 */
#include "support/json_lines.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kestrova_test {

std::vector<kestrova_core::json::Value> json_lines(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty result without failing the test.
  std::ifstream in(path);
  std::vector<kestrova_core::json::Value> values;
  for (std::string line; std::getline(in, line);) {
    auto value = kestrova_core::json::parse(line);
    EXPECT_TRUE(value) << line;
    if (value) values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace kestrova_test
