// Sets (or unsets) an environment variable for the life of the object, then restores it.
#pragma once

#include <optional>
#include <string>

namespace kestrova_test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace kestrova_test
