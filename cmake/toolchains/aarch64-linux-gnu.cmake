# SPDX-License-Identifier: BSD-2-Clause
# 64-bit ARM (ARMv8-A, little-endian): NEON kernels unless MJFRAME_NEON=OFF.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MJFRAME_CROSS_TRIPLE aarch64-linux-gnu)
set(MJFRAME_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
