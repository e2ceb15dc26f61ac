#include "kestrova_core/error.hpp"

#include <unwind.h>

#include <atomic>

namespace kestrova_core {
namespace {

// Deeper stacks are cut; reports keep fewer frames than this anyway.
constexpr std::size_t kMaxFrames = 128;

std::atomic<bool> record_stacks{false};

// The stack of a new error, leaving out the constructor and this function.
[[gnu::noinline]] std::shared_ptr<const StackAddresses> creation_stack() {
  if (!record_stacks.load(std::memory_order_relaxed)) return nullptr;
  return std::make_shared<const StackAddresses>(capture_stack(2));
}

}  // namespace

[[gnu::noinline]] StackAddresses capture_stack(std::size_t skip) {
  // The unwinder itself, not glibc's backtrace(): sanitizers replace that one and change which
  // frames it reports first.
  struct Walk {
    std::size_t skip;
    StackAddresses frames;
  } walk{skip + 1, {}};
  _Unwind_Backtrace(
      [](_Unwind_Context* context, void* data) {
        auto& w = *static_cast<Walk*>(data);
        if (w.skip > 0) {
          --w.skip;
        } else if (const std::uintptr_t ip = _Unwind_GetIP(context); ip != 0) {
          w.frames.push_back(ip);
        }
        return w.frames.size() < kMaxFrames ? _URC_NO_REASON : _URC_END_OF_STACK;
      },
      &walk);
  return walk.frames;
}

void set_error_stacks(bool on) { record_stacks.store(on); }

Error::Error(std::string message) : chain_{std::move(message)}, stack_(creation_stack()) {}

Error::Error(std::shared_ptr<const ErrorRoot> root)
    : chain_{root ? root->message() : std::string()}, root_(std::move(root)), stack_(creation_stack()) {}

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
    // Every layer is joined, an empty one too: the separators show where the layers were.
    if (it != chain_.rbegin()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace kestrova_core
