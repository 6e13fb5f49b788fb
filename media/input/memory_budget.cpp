// SPDX-License-Identifier: BSD-2-Clause
#include "memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace mjtool {

namespace {

// cgroup v2, then v1; "max" or a missing file means no limit.
uint64_t cgroup_memory_limit() {
    for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        std::ifstream in(path);
        uint64_t limit = 0;
        if (in >> limit && limit > 0) return limit;
    }
    return UINT64_MAX;
}

}  // namespace

uint64_t default_memory_budget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
    uint64_t memory = pages > 0 && page_size > 0
                          ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                          : 4ull << 30;
    memory = std::min(memory, cgroup_memory_limit());
    return memory / 4;
}

}  // namespace mjtool
