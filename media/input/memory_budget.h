// SPDX-License-Identifier: BSD-2-Clause
// The default bound on the bytes of frames in flight, shared by the tool's
// pipeline and the Python module's batch decoder.
#pragma once

#include <cstdint>

namespace mjtool {

// A quarter of physical memory, or of the cgroup's memory limit when that
// is lower.
uint64_t default_memory_budget();

}  // namespace mjtool
