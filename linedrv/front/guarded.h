// The one guard every export of the driver runs its work in: nothing is
// done while the library's load was refused, and nothing is thrown across.
#pragma once
#include <cstdint>

#include "linedrv/front/driver_lifecycle.h"

namespace corvane::linedrv {

// Runs f unless the library's load was refused; a refused load or a fault
// gives `nothing`, the export's answer for "nothing done".
template <typename F>
int32_t guarded(int32_t nothing, F&& f) noexcept {
  if (!driver_loaded()) return nothing;
  try {
    return f();
  } catch (...) {
    return nothing;
  }
}

}  // namespace corvane::linedrv
