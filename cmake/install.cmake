# SPDX-License-Identifier: MIT
# Install layout, CMake package, pkg-config file and Debian packages.
include(CMakePackageConfigHelpers)

set(KIRVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kirvane)

install(TARGETS kirvane EXPORT kirvane-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(DIRECTORY include/kirvane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT kirvane-targets NAMESPACE kirvane:: DESTINATION ${KIRVANE_CMAKE_DIR} COMPONENT development)

configure_package_config_file(cmake/kirvane-config.cmake.in
    ${PROJECT_BINARY_DIR}/kirvane-config.cmake INSTALL_DESTINATION ${KIRVANE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kirvane-config-version.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kirvane-config.cmake ${PROJECT_BINARY_DIR}/kirvane-config-version.cmake
    DESTINATION ${KIRVANE_CMAKE_DIR} COMPONENT development)

# Relative to the .pc file itself, so the installed tree can be moved.
file(RELATIVE_PATH KIRVANE_PC_PREFIX_FROM_PCFILEDIR
    "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" KIRVANE_PC_PREFIX_FROM_PCFILEDIR "${KIRVANE_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(cmake/kirvane.pc.in ${PROJECT_BINARY_DIR}/kirvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kirvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

if(KIRVANE_BUILD_TOOLS)
    install(TARGETS kirvane-tool kirvane-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    # The tool's answers; the daemon's protocol schema beside it refers to its definitions.
    install(FILES tools/schema/kirvane.schema.json DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/kirvane/schema
        COMPONENT tools)
    if(KIRVANE_MAN_PAGES)
        install(FILES ${KIRVANE_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    endif()
endif()

# The permission advice of the tool, the daemon and Python names this rule.
if(TARGET kirvane_common)
    install(FILES packaging/99-kirvane.rules DESTINATION ${KIRVANE_UDEV_RULE_DIR} COMPONENT tools)
endif()

# Each package ships the copyright file where Debian looks for it.
set(KIRVANE_PACKAGE_DOCS
    "runtime|libkirvane${PROJECT_VERSION_MAJOR}" "development|libkirvane-dev" "tools|kirvane-tools")
if(KIRVANE_BUILD_PYTHON)
    list(APPEND KIRVANE_PACKAGE_DOCS "python|python3-kirvane")
endif()
foreach(entry IN LISTS KIRVANE_PACKAGE_DOCS)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 component)
    list(GET fields 1 package)
    install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME kirvane)
set(CPACK_PACKAGE_VENDOR "libkirvane developers")
set(CPACK_PACKAGE_CONTACT "libkirvane developers <dev@libkirvane.invalid>")
# Empty, so that each package's summary is the first line of its own description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
if(KIRVANE_BUILD_PYTHON)
    list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools link the library of this same build, packaged beside them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkirvane${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Pan-tilt unit controller library over a serial line
libkirvane drives a motorised two-axis pan-tilt unit over a serial line:
it opens and calibrates the unit, points both axes at once, waits for
arrival with stall detection, jogs in velocity mode and halts the head,
with every wait bounded and every failure told by a fixed line and a code.
.
This package holds the shared library that programs built against it need.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkirvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Pan-tilt unit controller library: development files
libkirvane drives a motorised two-axis pan-tilt unit over a serial line.
.
This package holds what building a program against the library needs: the
C++ header, the CMake package (find_package(kirvane), target
kirvane::kirvane) and the pkg-config file kirvane.pc.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kirvane-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
if(TARGET kirvaned)
    set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Pan-tilt unit tools: command line, sharing daemon with a web panel, simulator
kirvane points, jogs, halts and queries a pan-tilt unit on a serial line,
keeps one session for many commands in `kirvane shell` (one answer line per
command, JSON with --json, for programs that drive it), and visits grids
with `kirvane scan`, running a command at each point.
.
kirvaned shares units with many programs at once: a Unix socket for the
group dialout, and on loopback TCP and a web panel (served by the daemon
itself, no network needed) whose clients present a token; a lease whose
dead-man stop halts the head when its holder goes quiet; presets. It comes
with systemd units (kirvaned.socket; kirvaned-http.socket and
kirvaned-tcp.socket to enable), options in /etc/default/kirvaned, and
`kirvane panel`, which prints the panel's address with its token.
.
kirvane-sim serves a simulated unit on a pseudo-terminal, with pacing,
adapter latency, a log and faults on request, for testing programs without
the hardware. Manual pages and an example udev rule are included.")
    # Edits to the options survive upgrades.
    file(WRITE ${PROJECT_BINARY_DIR}/packaging/tools/conffiles "/etc/default/kirvaned\n")
    set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/tools/conffiles)
else()
    set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Pan-tilt unit from the command line, and a simulated unit
kirvane points, jogs, halts and queries a pan-tilt unit on a serial line,
keeps one session for many commands in `kirvane shell` (one answer line per
command, JSON with --json, for programs that drive it), and visits grids
with `kirvane scan`, running a command at each point.
.
kirvane-sim serves a simulated unit on a pseudo-terminal, with pacing,
adapter latency, a log and faults on request, for testing programs without
the hardware. Manual pages and an example udev rule are included.")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kirvane)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Pan-tilt unit controller: Python 3 package
The kirvane package for Python 3 drives a pan-tilt unit through
libkirvane: kirvane.Unit with errors that carry the library's lines,
releasing the interpreter lock while it waits on the unit.
.
It also holds kirvane.sim, a simulated unit for tests, and a pytest
plugin with the kirvane_sim and kirvane_sim_factory fixtures.")
# The compiled core is built for this one interpreter version.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${KIRVANE_PYTHON_NEXT_MINOR})")
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
include(CPack)
