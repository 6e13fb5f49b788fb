// SPDX-License-Identifier: BSD-2-Clause
// SHA-256 of a byte string, as lowercase hex: the golden-frame test's digest
// of a whole output buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

std::string sha256_hex(const std::vector<uint8_t>& data);

}  // namespace testsupport
