# What `cmake --install` (and `make install`) puts where, in components that the Debian
# packages follow: Runtime (the shared libraries and the package), Development (headers, the
# names to link, static libraries, CMake and pkg-config files), Tools (mcast and the designer
# with their man pages and completion) and Documentation (README and licence). The public
# headers are include/skylark as it stands in the source tree; the package and the tools install
# from their own folders.
include(CMakePackageConfigHelpers)
install(DIRECTORY ${SKYLARK_INCLUDE_DIR}/skylark DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT Development)
set(SKYLARK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/SkylarkMulticast)

set(installed skylark_rtl skylark_multicast_keep)
if(SKYLARK_BUILD_STATIC)
  list(APPEND installed skylark_rtl_static skylark_multicast_static)
endif()
install(TARGETS ${installed} EXPORT SkylarkMulticastTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
# Its link name is the linker script below.
install(TARGETS skylark_multicast EXPORT SkylarkMulticastTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP)

# -lskylark_multicast names a linker script in place of the usual link to the library: it adds
# the object that keeps the library in programs that name none of its symbols (see
# MulticastSocket/CMakeLists.txt) and the run-time library, which the program's own framework
# calls need, so that `-lskylark_multicast` alone links.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/ldscript/libskylark_multicast.so CONTENT
"/* GNU ld script: the component's library, the object that keeps it linked in a program that
   names none of its symbols, and the run-time library that it is built on. */
EXTERN(skylark_multicast_keep)
INPUT($<TARGET_FILE_NAME:skylark_multicast_keep> $<TARGET_SONAME_FILE_NAME:skylark_multicast> -lskylark_rtl)
")
install(FILES ${PROJECT_BINARY_DIR}/ldscript/libskylark_multicast.so
  DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)

install(EXPORT SkylarkMulticastTargets NAMESPACE Skylark:: DESTINATION ${SKYLARK_CMAKE_DIR}
  COMPONENT Development)
configure_package_config_file(cmake/SkylarkMulticastConfig.cmake.in
  ${PROJECT_BINARY_DIR}/SkylarkMulticastConfig.cmake INSTALL_DESTINATION ${SKYLARK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SkylarkMulticastConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/SkylarkMulticastConfig.cmake
  ${PROJECT_BINARY_DIR}/SkylarkMulticastConfigVersion.cmake
  DESTINATION ${SKYLARK_CMAKE_DIR} COMPONENT Development)

# The pkg-config files name the prefix, which `cmake --install --prefix` gives only when it
# runs: they are written then.
install(CODE "
  set(SKYLARK_PC_TEMPLATES \"${PROJECT_SOURCE_DIR}/cmake/skylark-rtl.pc.in;${PROJECT_SOURCE_DIR}/cmake/skylark-multicast.pc.in\")
  set(SKYLARK_PC_SCRATCH \"${PROJECT_BINARY_DIR}/pkgconfig\")
  set(SKYLARK_PC_VERSION \"${PROJECT_VERSION}\")
  set(SKYLARK_PC_PRIVATE_REQUIRES \"${SKYLARK_PC_PRIVATE_REQUIRES}\")
  set(SKYLARK_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(SKYLARK_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallPkgConfig.cmake\")
" COMPONENT Development)

install(FILES README.md LICENSE docs/receive-engine.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Documentation)

# Last: once the libraries are in place, the loader's cache learns of them.
install(CODE "
  set(SKYLARK_LDCONFIG_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/RunLdconfig.cmake\")
" COMPONENT Runtime)
