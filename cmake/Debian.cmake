# `make deb`: Debian packages of the install's components through CPack.
#   libskylark-multicast1      Runtime: the shared libraries and the loadable package
#   libskylark-multicast-dev   Development: headers, link names, static libraries, CMake and
#                              pkg-config files
#   skylark-multicast-tools    Tools: mcast and the designer, with man pages and completion
# Each carries its own copyright and changelog in /usr/share/doc/<package>, installed only when
# its component is installed by name, as CPack does; a plain install has README and LICENSE in
# share/doc/SkylarkMulticast instead.
set(SKYLARK_DEB_MAINTAINER "Skylark Multicast maintainers <skylark-multicast@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skylark-multicast)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SKYLARK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
if(SKYLARK_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL Tools)
endif()
# The pkg-config files name the prefix, so the stage is installed under its real prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools' dependency on the run-time package is stated below; dpkg-shlibdeps only has to
# find the libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/framework ${PROJECT_BINARY_DIR}/MulticastSocket)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(runtime "libskylark-multicast${PROJECT_VERSION_MAJOR}")
set(same_runtime "${runtime} (= ${CPACK_DEBIAN_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Opening a socket looks up the protocol "UDP" in /etc/protocols.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS netbase)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "UDP datagrams with an IPv4 multicast group (libraries)
Skylark Multicast gives applications one ready component, TMulticastSocket,
that opens one UDP socket on a local interface, joins an IPv4 multicast group,
sends to it and hands every datagram that arrives to the application from a
receive thread of its own.

This package holds the component's library, the component framework's run-time
library, and the component as a package that design-time hosts load.")
# The loader's cache is made again once the libraries are in place.
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
# Control files with the modes that Debian gives them, not those of the umask at the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Its symbols file: cmake/debian/symbols, checked against the staged libraries before the
# packages are built (cmake/DebianSymbols.cmake), so that a symbol that went fails `make deb`.
set(CPACK_SKYLARK_RUNTIME_PACKAGE ${runtime})
set(CPACK_SKYLARK_SYMBOLS_TEMPLATE ${PROJECT_SOURCE_DIR}/cmake/debian/symbols)
set(CPACK_SKYLARK_SYMBOLS ${PROJECT_BINARY_DIR}/debian/symbols)
list(APPEND CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianSymbols.cmake)
list(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CPACK_SKYLARK_SYMBOLS})

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libskylark-multicast-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${same_runtime}")
# The static library reads through io_uring: a static link needs liburing (pkg-config's
# Requires.private names it).
if(SKYLARK_HAVE_URING)
  string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ", liburing-dev")
endif()
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "UDP datagrams with an IPv4 multicast group (development files)
Skylark Multicast gives applications one ready component, TMulticastSocket, for
exchanging UDP datagrams with an IPv4 multicast group.

This package holds the headers, the libraries to link (shared and static), and
the CMake (find_package(SkylarkMulticast)) and pkg-config (skylark-multicast)
files.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME skylark-multicast-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${same_runtime}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "UDP datagrams with an IPv4 multicast group (tools)
Skylark Multicast gives applications one ready component, TMulticastSocket, for
exchanging UDP datagrams with an IPv4 multicast group.

This package holds mcast, which listens on, sends to, chats on, echoes and
pings a group, and designer, the design-time host that loads the component's
package and edits, shows and runs form files, also as a local web page.")

# /usr/share/doc/<package>/copyright in Debian's format, with the licence's own text.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence)
set(copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Skylark Multicast

Files: *
Copyright: 2025 The Skylark Multicast developers
License: Expat
")
foreach(line IN LISTS licence)
  if(line STREQUAL "")
    string(APPEND copyright " .\n")
  else()
    string(APPEND copyright " ${line}\n")
  endif()
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright "${copyright}")
# The entry's date is the release's (SKYLARK_RELEASE_EPOCH), in the changelog's own form.
set(build_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${SKYLARK_RELEASE_EPOCH})
string(TIMESTAMP SKYLARK_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${build_epoch}")
configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND gzip -9n -k -f changelog.Debian
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/debian
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
add_custom_target(skylark_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
