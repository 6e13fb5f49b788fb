# SPDX-License-Identifier: BSD-2-Clause
# 32-bit x86: 32-bit size_t and pointers. The SSE2 kernels are built, with
# -msse2 (Debian's i686 compiler does not assume SSE2), unless
# MJFRAME_SSE2=OFF.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MJFRAME_CROSS_TRIPLE i686-linux-gnu)
set(MJFRAME_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
