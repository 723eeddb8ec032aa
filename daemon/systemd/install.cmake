# SPDX-License-Identifier: MIT
# Run by `cmake --install` and by cpack: the service names the binary and the
# options file where this very install puts them (a package's /usr as much
# as --prefix DIR). Takes KIRVANED_SBINDIR, KIRVANED_SOURCE and KIRVANED_BUILD.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(sysconfdir "/etc")
else()
    set(sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
if(IS_ABSOLUTE "${KIRVANED_SBINDIR}")
    set(KIRVANED_PATH "${KIRVANED_SBINDIR}/kirvaned")
else()
    set(KIRVANED_PATH "${CMAKE_INSTALL_PREFIX}/${KIRVANED_SBINDIR}/kirvaned")
endif()
set(KIRVANED_DEFAULTS "${sysconfdir}/default/kirvaned")
configure_file("${KIRVANED_SOURCE}/systemd/kirvaned.service.in" "${KIRVANED_BUILD}/kirvaned.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES
    "${KIRVANED_BUILD}/kirvaned.service" "${KIRVANED_SOURCE}/systemd/kirvaned.socket"
    "${KIRVANED_SOURCE}/systemd/kirvaned-http.socket" "${KIRVANED_SOURCE}/systemd/kirvaned-tcp.socket"
    "${KIRVANED_SOURCE}/systemd/kirvaned-onvif.socket")
file(INSTALL DESTINATION "${sysconfdir}/default" TYPE FILE RENAME kirvaned FILES
    "${KIRVANED_SOURCE}/../packaging/kirvaned.default")
