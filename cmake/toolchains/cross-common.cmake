# SPDX-License-Identifier: BSD-2-Clause
# Shared part of the Linux cross toolchains: Debian's cross compilers
# (g++-<triple>), the target's libraries under /usr/<triple>, and tests run
# through user-mode QEMU. The including file sets MJFRAME_CROSS_TRIPLE,
# MJFRAME_CROSS_QEMU and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MJFRAME_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MJFRAME_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${MJFRAME_CROSS_TRIPLE})
# Programs come from the build machine; libraries and headers only from the
# target's root, so a host library is never linked by mistake.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user-static names its binaries qemu-<arch>-static, qemu-user plain
# qemu-<arch>; either runs the target's dynamic executables with -L.
find_program(MJFRAME_CROSS_EMULATOR_PROGRAM
  NAMES ${MJFRAME_CROSS_QEMU}-static ${MJFRAME_CROSS_QEMU})
if(MJFRAME_CROSS_EMULATOR_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${MJFRAME_CROSS_EMULATOR_PROGRAM} -L /usr/${MJFRAME_CROSS_TRIPLE})
endif()
