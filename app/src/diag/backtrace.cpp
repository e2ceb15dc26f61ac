#include "kestrova_app/diag/backtrace.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace kestrova_app::diag {
namespace {

constexpr std::string_view kUnknown = "<unknown>";

void ignore_error(void*, const char*, int) {}

// One state for the whole process, shared by every thread.
backtrace_state* symbols() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, &ignore_error, nullptr);
  return state;
}

std::string demangle(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(symbol, nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(symbol);
}

struct Location {
  std::string file;
  int line = 0;
};

std::string symbol_at(std::uintptr_t pc) {
  std::string name;
  backtrace_syminfo(
      symbols(), pc,
      [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
        if (symbol) *static_cast<std::string*>(data) = demangle(symbol);
      },
      &ignore_error, &name);
  return name.empty() ? std::string(kUnknown) : function_name(name);
}

// The location in the function the symbol table names: for inlined code the line tables
// list the inlined places first and the enclosing function's own place last.
Location location_at(std::uintptr_t pc) {
  Location location;
  backtrace_pcinfo(
      symbols(), pc,
      [](void* data, std::uintptr_t, const char* file, int line, const char*) {
        if (file) *static_cast<Location*>(data) = Location{file, line};
        return 0;
      },
      &ignore_error, &location);
  return location;
}

// The characters an operator's name may hold after the word "operator".
bool is_operator_char(char c) { return std::string_view("<>=!+-*/%^&|~,[]").find(c) != std::string_view::npos; }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

}  // namespace

std::string function_name(std::string_view demangled) {
  constexpr std::string_view kOperator = "operator";
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  int depth = 0;
  std::size_t name_start = 0;
  for (std::size_t i = 0; i < demangled.size(); ++i) {
    const char c = demangled[i];
    const std::string_view rest = demangled.substr(i);
    if (rest.starts_with(kAnonymous)) {
      i += kAnonymous.size() - 1;
      continue;
    }
    if (rest.starts_with(kOperator) && (i == 0 || !is_name_char(demangled[i - 1]) || demangled[i - 1] == ':')) {
      // Skip the operator's own name: "operator()", "operator<<", "operator new".
      i += kOperator.size();
      if (demangled.substr(i).starts_with("()")) {
        i += 1;
      } else if (i < demangled.size() && demangled[i] == ' ') {
        while (i + 1 < demangled.size() && (demangled[i + 1] == ' ' || is_name_char(demangled[i + 1]))) ++i;
      } else {
        while (i < demangled.size() && is_operator_char(demangled[i])) ++i;
        // "operator< <int>": the space before a template argument list belongs to the name.
        if (!demangled.substr(i).starts_with(" <")) --i;
      }
      continue;
    }
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      if (c == '(' && depth == 0) break;  // the parameter list
      ++depth;
    } else if (c == '>' || c == ')' || c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == ' ' && depth == 0) {
      name_start = i + 1;
    }
  }
  const std::string_view name = demangled.substr(name_start);
  constexpr std::string_view kAbiTag = "[abi:";
  std::string out;
  std::size_t at = 0;
  for (std::size_t tag; (tag = name.find(kAbiTag, at)) != std::string_view::npos;) {
    const std::size_t end = name.find(']', tag);
    if (end == std::string_view::npos) break;
    out.append(name.substr(at, tag - at));
    at = end + 1;
  }
  out.append(name.substr(at));
  return out;
}

std::string render_backtrace(const kestrova_core::StackAddresses& stack) {
  std::string out;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    // A return address points after the call; the call itself is one byte earlier.
    const std::uintptr_t pc = stack[i] - 1;
    fmt::format_to(std::back_inserter(out), "{:>4}: {}\n", i, symbol_at(pc));
    if (const Location location = location_at(pc); !location.file.empty())
      fmt::format_to(std::back_inserter(out), "             at {}:{}\n", location.file, location.line);
  }
  return out;
}

[[gnu::noinline]] std::string capture_backtrace() { return render_backtrace(kestrova_core::capture_stack(1)); }

}  // namespace kestrova_app::diag
