# What an administrator installs: the daemon, its service unit and its manual page,
# and the .deb and .rpm packages CPack makes of them (cpack -G "DEB;RPM" in the build
# directory; a build with the aarch64 tool-chain file gives the arm64 packages).

# systemd looks for vendor units in <prefix>/lib/systemd/system for the prefixes /usr
# and /usr/local alike (on Debian's merged /usr, /lib/systemd/system is the same place).
set(VASKOR_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the service unit is installed, relative to the install prefix")

# The unit names the program by its installed path, which is known only when
# installing (cmake --install --prefix, or CPack's /usr), so it is written then.
set(vaskor_unit_in ${PROJECT_SOURCE_DIR}/packaging/vaskor_cache.service.in)
set(vaskor_unit ${PROJECT_BINARY_DIR}/packaging/vaskor_cache.service)
install(CODE "
  file(READ \"${vaskor_unit_in}\" unit)
  string(REPLACE \"@VASKOR_FULL_SBINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\" unit \"\${unit}\")
  file(WRITE \"${vaskor_unit}\" \"\${unit}\")
")
install(FILES ${vaskor_unit} DESTINATION ${VASKOR_SYSTEMD_UNIT_DIR})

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

# Debian package names allow no underscore; the package is vaskor-cache, the
# program and the unit keep their name.
set(CPACK_PACKAGE_NAME vaskor-cache)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vaskor_cache maintainers <vaskor-cache@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Switches off disk write caches under bcache and tunes bcache for Ceph OSDs")
set(CPACK_PACKAGE_DESCRIPTION
    "A daemon for storage servers that run Ceph BlueStore OSDs on hard disks fronted by bcache: it switches off the volatile write cache of disks that carry OSD data and tunes the bcache devices.")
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

set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
# No /usr/lib/.build-id links: nothing on the target consumes them, and they would
# be the package's only files outside its own three.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Daemons")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# rpmbuild adds the libraries' sonames (libstdc++.so.6 and the C library) itself.
set(CPACK_RPM_PACKAGE_REQUIRES "lvm2")
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/postun)
# Directories that belong to the system, not to this package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/lib/systemd /usr/lib/systemd/system /usr/sbin /usr/share/man /usr/share/man/man8)

include(CPack)
