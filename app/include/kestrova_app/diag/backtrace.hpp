// Stack backtraces for diagnostic reports.
//
// A backtrace is rendered in the standard multi-line form that `parse_backtrace` reads: one
// numbered line per frame, innermost first, with the function's name from the symbol table,
// demangled (inlined code and lambdas carry the name of the function they were compiled
// into), and, where the line tables know it, a location line below it:
//
//      0: kestrova_app::diag::report_error(kestrova_core::Error const&, bool, ...)
//                at /src/app/src/diag/report.cpp:41
#pragma once

#include <string>
#include <string_view>

#include "kestrova_core/error.hpp"

namespace kestrova_app::diag {

// The calling thread's stack, rendered.
std::string capture_backtrace();

// A captured stack, rendered.
std::string render_backtrace(const kestrova_core::StackAddresses& stack);

// A demangled name without the return type that template functions carry in front of it
// and without ABI tags: "void kestrova_app::f[abi:cxx11]<int>(int)" → "kestrova_app::f<int>(int)".
std::string function_name(std::string_view demangled);

}  // namespace kestrova_app::diag
