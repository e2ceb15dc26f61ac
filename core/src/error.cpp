#include "kestrova_core/error.hpp"

namespace kestrova_core {

Error::Error(std::string message) : chain_{std::move(message)} {}

Error::Error(std::shared_ptr<const ErrorRoot> root)
    : chain_{root ? root->message() : std::string()}, root_(std::move(root)) {}

Error& Error::context(std::string text) & {
  chain_.push_back(std::move(text));
  return *this;
}

Error&& Error::context(std::string text) && {
  chain_.push_back(std::move(text));
  return std::move(*this);
}

std::string Error::to_string() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace kestrova_core
