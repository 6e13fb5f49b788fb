# SPDX-License-Identifier: BSD-2-Clause
# Installation, CMake package, pkg-config file and Debian package.
#
# Installed: the public headers, libmjframe.so (SONAME libmjframe.so.<major>)
# and libmjframe.a, the mjframe tool when it is built, the CMake package
# (find_package(mjframe CONFIG) -> mjframe::mjframe, mjframe::mjframe_static)
# and mjframe.pc. The internal targets (mjframe_objects, mjframe_internal) are
# neither installed nor exported: both libraries take the objects through
# $<TARGET_OBJECTS:...>, so no usage requirement of theirs reaches a consumer.
#
# Components: runtime (the versioned shared library), development (headers,
# the unversioned link name, the static library, CMake and pkg-config files),
# tool, and gstreamer (the plugin) and python (the Python package) when they
# are built. Only these go into the Debian package, so an install() rule
# elsewhere in the tree cannot slip into it unnoticed.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MJFRAME_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mjframe)
set(MJFRAME_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS mjframe mjframe_static EXPORT mjframeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

# The same folder as the $<INSTALL_INTERFACE:...> of both library targets.
install(FILES ${PROJECT_SOURCE_DIR}/include/mjframe.h
              ${PROJECT_SOURCE_DIR}/include/mjframe_helpers.h
              ${MJFRAME_GENERATED_INCLUDE}/mjframe_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT mjframeTargets NAMESPACE mjframe::
  DESTINATION ${MJFRAME_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/mjframeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mjframeConfig.cmake
  INSTALL_DESTINATION ${MJFRAME_CMAKE_DIR})
# Same major version: the SONAME changes with the major, so does the ABI.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mjframeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/mjframeConfig.cmake
              ${PROJECT_BINARY_DIR}/mjframeConfigVersion.cmake
  DESTINATION ${MJFRAME_CMAKE_DIR} COMPONENT development)

# The .pc file finds the prefix from its own place (${pcfiledir}), so the tree
# stays usable after `cmake --install --prefix` elsewhere or from a .deb. The
# prefix seen from the pkg-config folder: both relative to the prefix, where
# the prefix itself is the empty path ("lib/pkgconfig" gives "../..").
# Absolute install folders are written as they are.
if(IS_ABSOLUTE "${MJFRAME_PKGCONFIG_DIR}")
  set(MJFRAME_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(MJFRAME_PC_UP "")
  cmake_path(RELATIVE_PATH MJFRAME_PC_UP BASE_DIRECTORY "${MJFRAME_PKGCONFIG_DIR}")
  set(MJFRAME_PC_PREFIX "\${pcfiledir}/${MJFRAME_PC_UP}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(MJFRAME_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(MJFRAME_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/mjframe.pc.in ${PROJECT_BINARY_DIR}/mjframe.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mjframe.pc
  DESTINATION ${MJFRAME_PKGCONFIG_DIR} COMPONENT development)

# Debian's machine-readable copyright file, its licence text from LICENSE
# (each line indented, blank lines as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE MJFRAME_LICENSE_TEXT)
string(STRIP "${MJFRAME_LICENSE_TEXT}" MJFRAME_LICENSE_TEXT)
string(REGEX REPLACE "\n\n" "\n.\n" MJFRAME_LICENSE_BODY "${MJFRAME_LICENSE_TEXT}")
string(REGEX REPLACE "\n" "\n " MJFRAME_LICENSE_BODY " ${MJFRAME_LICENSE_BODY}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mjframe COMPONENT runtime)

set(MJFRAME_INSTALL_COMPONENTS runtime development)
# tools/ defines the target only when its dependencies are found.
if(TARGET mjframe_tool)
  install(TARGETS mjframe_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  list(APPEND MJFRAME_INSTALL_COMPONENTS tool)
endif()
# python/ defines the module only when Python's development files, NumPy and
# pybind11 are found; it installs itself under MJFRAME_PYTHON_INSTALL_DIR.
if(TARGET mjframe_python)
  list(APPEND MJFRAME_INSTALL_COMPONENTS python)
endif()

# gst/ defines the plugin only when GStreamer's development files are found;
# MJFRAME_GST_PLUGIN_DIR is GStreamer's plugin folder relative to the prefix.
if(TARGET gstmjframe)
  install(TARGETS gstmjframe LIBRARY DESTINATION ${MJFRAME_GST_PLUGIN_DIR} COMPONENT gstreamer)
  list(APPEND MJFRAME_INSTALL_COMPONENTS gstreamer)
endif()

# Packaging belongs to the top-level project only, not to a build that takes
# mjframe in through add_subdirectory().
if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  return()
endif()

# cpack -G DEB: one package with the library, its development files and the
# tool. Dependencies come from dpkg-shlibdeps; the shlibs file lets packages
# built against this one depend on it.
set(MJFRAME_PACKAGE_CONTACT "mjframe developers <mjframe@localhost>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME mjframe)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "mjframe developers")
set(CPACK_PACKAGE_CONTACT "${MJFRAME_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Motion-JPEG frame decoder to planar 4:2:0 Y, U, V (library and tool)")
set(CPACK_PACKAGE_DESCRIPTION
  "Decodes single baseline Motion-JPEG frames (8-bit, three components, 4:2:0 or 4:2:2, with or without Huffman tables) into planar 4:2:0 Y, U, V with limited range. Contains the shared and static library, the C header, CMake and pkg-config files, the mjframe command-line tool and, when built, the GStreamer element mjframedec.")
if(TARGET mjframe_python)
  string(APPEND CPACK_PACKAGE_DESCRIPTION
    " With the Python ${MJFRAME_PYTHON_VERSION} module mjframe (NumPy arrays).")
  # The module needs NumPy at run time; the library and tool do not.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-numpy")
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL ${MJFRAME_INSTALL_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")
include(CPack)
