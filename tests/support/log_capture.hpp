// Records the log events of one target while a test runs. The first capture installs a
// recording subscriber for the rest of the process; each capture sees only the events logged
// after it was made.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova_test {

struct CapturedEvent {
  std::string level;
  std::string message;
  // Each field's name and value as text (numbers and booleans written out).
  std::vector<std::pair<std::string, std::string>> fields;

  // The text of the first field with that name; empty when there is none.
  std::string field(std::string_view name) const;
};

class LogCapture {
 public:
  explicit LogCapture(std::string_view target);
  // The events of the target since the capture was made, oldest first.
  std::vector<CapturedEvent> events() const;

 private:
  std::string target_;
  std::size_t start_;
};

}  // namespace kestrova_test
