// Reads a file of JSON lines (the log file, reports written by a test's sink).
#pragma once

#include <filesystem>
#include <vector>

#include "kestrova_core/json.hpp"

namespace kestrova_test {

// One value per line; a line that is not JSON fails the calling test and is left out.
std::vector<kestrova_core::json::Value> json_lines(const std::filesystem::path& path);

}  // namespace kestrova_test
