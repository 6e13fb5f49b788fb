# SPDX-License-Identifier: BSD-2-Clause
# IBM Z, 64-bit big-endian: proves that stream and table loads do not
# depend on the byte order. Scalar kernels only.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(MJFRAME_CROSS_TRIPLE s390x-linux-gnu)
set(MJFRAME_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
