// SPDX-License-Identifier: BSD-2-Clause
// Names of the library's result codes, for the messages of the tool, the
// benchmark, the integrations and the tests. Header-only: the library itself
// never names them, and its shared object exports only its two entry points.
#pragma once

#include <cstdint>

#include "mjframe.h"

inline const char* mjframe_result_name(int32_t code) {
    switch (code) {
        case DEC_OK: return "DEC_OK";
        case DEC_ERR_SAMPLING: return "DEC_ERR_SAMPLING";
        case DEC_ERR_STREAM: return "DEC_ERR_STREAM";
        case DEC_ERR_MEMORY: return "DEC_ERR_MEMORY";
        case DEC_ERR_FAST_PATH: return "DEC_ERR_FAST_PATH";
        default: return "unknown result";
    }
}
