// SPDX-License-Identifier: BSD-2-Clause
// What the processor offers beyond the build's baseline.
#pragma once

namespace mjframe {

// True where the AVX2 kernels are built and both the processor and the
// operating system (which must save the 256-bit registers) support AVX2.
// A check per call, of a record the compiler's runtime fills in at load
// time; the library keeps no state of its own for it.
bool processor_has_avx2();

}  // namespace mjframe
