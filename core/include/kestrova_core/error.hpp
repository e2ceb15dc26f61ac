// Errors as values.
//
// Every fallible function returns `Result<T>`, a `std::expected` whose error carries a chain
// of texts: the root cause first, then each context added on the way up ("saving the device
// vault", "starting the engine"). A root may also carry a typed payload (the engine's error)
// that callers can look for anywhere up the chain. Once start-up switches it on with
// `set_error_stacks`, every error also keeps the stack it was made on, for diagnostic reports.
//
//   Result<Secrets> load() {
//     auto text = read_file(path);
//     if (!text) return fail(std::move(text).error(), "reading the device vault");
//     ...
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova_core {

// Return addresses of a thread's stack, innermost first.
using StackAddresses = std::vector<std::uintptr_t>;

// The calling thread's stack, without this function's own frame and the `skip` frames
// above it.
StackAddresses capture_stack(std::size_t skip = 0);

// Whether errors made from now on record their stack; off until start-up switches it on.
void set_error_stacks(bool on);

// A typed root cause. Derive from it to let callers recognise a kind of failure.
class ErrorRoot {
 public:
  virtual ~ErrorRoot() = default;
  // The root's own text, the first entry of the chain.
  virtual std::string message() const = 0;
};

class Error {
 public:
  // A plain root cause.
  explicit Error(std::string message);
  // A typed root cause; its message starts the chain.
  explicit Error(std::shared_ptr<const ErrorRoot> root);

  // Adds an outer context text and returns the same error.
  Error& context(std::string text) &;
  Error&& context(std::string text) &&;

  // Root cause first, outermost context last.
  const std::vector<std::string>& chain() const { return chain_; }
  // The outermost text (the last context, or the root when there is none).
  const std::string& message() const { return chain_.back(); }
  // The whole chain from the outermost context in, joined with ": ".
  std::string to_string() const;

  // The typed root when it is of type T, else null.
  template <class T>
  const T* root_as() const {
    return dynamic_cast<const T*>(root_.get());
  }
  const std::shared_ptr<const ErrorRoot>& root() const { return root_; }
  // The stack the root was made on, or null when stacks were not being recorded.
  const std::shared_ptr<const StackAddresses>& stack() const { return stack_; }

 private:
  std::vector<std::string> chain_;
  std::shared_ptr<const ErrorRoot> root_;
  std::shared_ptr<const StackAddresses> stack_;
};

template <class T>
using Result = std::expected<T, Error>;

// An error result with the given root text.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// Passes an error on with one more context text.
inline std::unexpected<Error> fail(Error error, std::string context) {
  return std::unexpected(std::move(error).context(std::move(context)));
}

// Adds a context text to the error of a result; a success passes through untouched.
template <class T>
Result<T> with_context(Result<T> result, std::string_view context) {
  if (!result) result.error().context(std::string(context));
  return result;
}

}  // namespace kestrova_core
