// Bounds on the peak resident memory of a program under test.
//
// The sanitizers' shadow memory counts as resident, so in a build under
// AddressSanitizer or ThreadSanitizer only a measurement is asked for; the
// bound is the normal build's.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/sanitizers.h"

namespace kelvrin::testing {

// A peak was measured, and it is below the bound where the bound means
// something.
inline bool PeakBelow(long peak_kib, long bound_kib) { return peak_kib > 0 && (kSanitized || peak_kib < bound_kib); }

}  // namespace kelvrin::testing

// EXPECT_PEAK_BELOW_KIB(peak, bound) << more: both in KiB.
#define EXPECT_PEAK_BELOW_KIB(peak_kib, bound_kib)                                                 \
  EXPECT_TRUE(::kelvrin::testing::PeakBelow((peak_kib), (bound_kib)))                              \
      << "peak resident memory " << (peak_kib) << " KiB, bound " << (bound_kib) << " KiB "
