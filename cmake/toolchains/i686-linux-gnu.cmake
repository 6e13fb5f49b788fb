# 32-bit x86: 32-bit size_t and pointers. The SSE2 kernels are built unless
# MJFRAME_SIMD=OFF (the library then asks for -msse2; Debian's i686
# compiler does not assume it).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MJFRAME_CROSS_TRIPLE i686-linux-gnu)
set(MJFRAME_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
