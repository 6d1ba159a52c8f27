# What an administrator installs: the daemon, its units, alerting rules and manual page,
# and the .deb and .rpm packages CPack makes of them (cpack -G "DEB;RPM" in the build
# directory; a build with the aarch64 tool-chain file gives the arm64 packages).

# systemd looks for vendor units in <prefix>/lib/systemd/system for the prefixes /usr
# and /usr/local alike (on Debian's merged /usr, /lib/systemd/system is the same place).
set(VASKOR_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the service unit is installed, relative to the install prefix")

# The units name the program by its installed path, which is known only when
# installing (cmake --install --prefix, or CPack's /usr), so they are written then.
function(vaskor_install_configured source destination)
  cmake_parse_arguments(arg "" "RENAME" "" ${ARGN})
  get_filename_component(name ${source} NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  # Written under its source's name: two sources may be installed under one name.
  set(out ${PROJECT_BINARY_DIR}/packaging/${name})
  if(arg_RENAME)
    set(name ${arg_RENAME})
  endif()
  install(CODE "
    file(READ \"${PROJECT_SOURCE_DIR}/${source}\" text)
    string(REPLACE \"@VASKOR_FULL_SBINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\" text \"\${text}\")
    string(REPLACE \"@VASKOR_FULL_LIBEXECDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}\" text \"\${text}\")
    file(WRITE \"${out}\" \"\${text}\")
  ")
  install(FILES ${out} DESTINATION ${destination} RENAME ${name})
endfunction()

vaskor_install_configured(packaging/vaskor_cache.service.in ${VASKOR_SYSTEMD_UNIT_DIR})
# Ceph's packaged OSD instances ordered after the daemon and waited for; every
# other unit whose name begins with "ceph-" (containerised OSDs among them) runs
# the wait, which leaves at once for a unit that runs no OSD. The packaged OSDs'
# file hides the other one (see the files' comments).
vaskor_install_configured(packaging/ceph-osd-vaskor_cache.conf.in "${VASKOR_SYSTEMD_UNIT_DIR}/ceph-osd@.service.d"
  RENAME vaskor_cache.conf)
vaskor_install_configured(packaging/ceph-vaskor_cache.conf.in "${VASKOR_SYSTEMD_UNIT_DIR}/ceph-.service.d"
  RENAME vaskor_cache.conf)
# MicroCeph's one OSD unit (the snap's), ordered after the daemon and waiting for
# every OSD under MicroCeph's root; nothing reads it where the snap is not installed.
vaskor_install_configured(packaging/microceph-osd-vaskor_cache.conf.in
  "${VASKOR_SYSTEMD_UNIT_DIR}/snap.microceph.osd.service.d" RENAME vaskor_cache.conf)
# The metrics for node exporter's textfile collector: a timer and its service, which
# runs the program itself; and alerting rules for them, for Prometheus to load.
vaskor_install_configured(packaging/vaskor_cache-metrics.service.in ${VASKOR_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/vaskor_cache-metrics.timer DESTINATION ${VASKOR_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/vaskor_cache.rules.yml
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/vaskor-cache/prometheus)

# Manual pages are shipped compressed; -n keeps the archive free of time stamps.
find_program(VASKOR_GZIP gzip)
if(NOT VASKOR_GZIP)
  message(FATAL_ERROR "gzip is needed to install the manual page")
endif()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/vaskor_cache.8.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND ${VASKOR_GZIP} -9nc ${PROJECT_SOURCE_DIR}/doc/vaskor_cache.8 > ${PROJECT_BINARY_DIR}/doc/vaskor_cache.8.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/vaskor_cache.8
  VERBATIM)
add_custom_target(vaskor_manpage ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/vaskor_cache.8.gz)
install(FILES ${PROJECT_BINARY_DIR}/doc/vaskor_cache.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# Debian's machine-readable copyright file and the changelog, in the package's own
# documentation directory (named after the package, not the program).
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND ${VASKOR_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/deb/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/deb/changelog
  VERBATIM)
add_custom_target(vaskor_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
set(VASKOR_PACKAGE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vaskor-cache)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DESTINATION ${VASKOR_PACKAGE_DOCDIR})

# Debian package names allow no underscore; the package is vaskor-cache, the
# program and the unit keep their name.
set(CPACK_PACKAGE_NAME vaskor-cache)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The project as maintainer, at an address under the top-level domain that is
# reserved never to name a host (.invalid): it invents no person and no host.
set(VASKOR_MAINTAINER "vaskor_cache project <vaskor-cache@vaskor-cache.invalid>")
set(CPACK_PACKAGE_CONTACT "${VASKOR_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "vaskor_cache project")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Write-cache switch-off for bcache-fronted Ceph OSD disks")
# For administrators, wrapped for both package formats' description fields.
file(READ ${PROJECT_SOURCE_DIR}/packaging/description.txt VASKOR_DESCRIPTION)
string(STRIP "${VASKOR_DESCRIPTION}" VASKOR_DESCRIPTION)
set(CPACK_PACKAGE_DESCRIPTION "${VASKOR_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${VASKOR_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${VASKOR_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR "DEB;RPM")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME_FROM_GENERATOR ON)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE aarch64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE x86_64)
endif()

# The C++ runtime of the compiler it was built with (GCC 12: GLIBCXX_3.4.30), the C
# library, and lvm2 for pvs. Written out rather than found by dpkg-shlibdeps, which
# needs the target's own libraries installed and so fails in a cross build.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), lvm2")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# SPDX-License-Identifier: Apache-2.0 (the LICENSE file at the top of the tree)
set(CPACK_RPM_PACKAGE_LICENSE "Apache-2.0")
# No /usr/lib/.build-id links: nothing on the target consumes them, and they would
# be the package's only files outside its own three.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none\n%define packager ${VASKOR_MAINTAINER}")
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Daemons")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# rpmbuild adds the libraries' sonames (libstdc++.so.6 and the C library) itself.
set(CPACK_RPM_PACKAGE_REQUIRES "lvm2")
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/postun)
# Directories that belong to the system, not to this package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/lib/systemd /usr/lib/systemd/system /usr/sbin /usr/share/man /usr/share/man/man8 /usr/share/doc)

include(CPack)
