// What the processor offers beyond the build's baseline, asked once per
// process.
#pragma once

namespace mjframe {

// True where the AVX2 kernels are built and both the processor and the
// operating system (which must save the 256-bit registers) support AVX2.
// The answer is a function-local constant: the language initialises it once,
// thread-safely, and nothing changes it afterwards.
bool processor_has_avx2();

}  // namespace mjframe
