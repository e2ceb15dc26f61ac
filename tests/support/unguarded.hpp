// Runs `f` where a panic has nothing to end but the process: death tests call the
// process-wide modules through it, since a panic normally ends only the thread that raised it.
#pragma once

#include <cstdlib>

#include "kestrova_core/panic.hpp"

namespace kestrova_test {

template <class F>
void unguarded(F f) {
  try {
    f();
  } catch (const kestrova_core::Panic&) {
    std::abort();
  }
}

}  // namespace kestrova_test
