# Debian packages from a Release build:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build/release && (cd build/release && cpack -G DEB)
#
#   libnvrscio1     libnvrscio.so.1 (with the ldconfig trigger), the udev rule that gives
#                   the user at the machine the devices' nodes, the tmpfiles.d entry of the
#                   lock directory: what every program using the library needs
#   libnvrscio-dev  nvrscio.h, libnvrscio.so, the CMake package and nvrscio.pc
#   romtool-cli     romtool-cli with its manual page and bash completion; no Qt
#   romtool         the window (Qt), its manual page and desktop entry; needs romtool-cli
#
# Each package has a machine-readable copyright and a changelog.Debian.gz in
# /usr/share/doc/<package>. The Maintainer field comes from ROMTOOL_PACKAGE_MAINTAINER.
# Programs and the library are stripped, whatever the build type.
# Dependencies on other packages come from dpkg-shlibdeps, plus what is loaded at run time
# and so invisible to it (Qt's platform plugins and translations).
include(GNUInstallDirs)

set(ROMTOOL_PACKAGE_MAINTAINER
    "romtool maintainers <maintainers@users.noreply.c-seed-98d6d4f4.example>"
    CACHE STRING "Maintainer of the Debian packages: \"Name <address>\"")
# The Debian revision of this packaging of the release (the version's part after '-').
set(ROMTOOL_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")
set(ROMTOOL_DEBIAN_VERSION ${PROJECT_VERSION}-${ROMTOOL_DEBIAN_REVISION})
# Dates in the changelog and the manual pages: SOURCE_DATE_EPOCH when set, for builds that
# must give the same bytes.
string(TIMESTAMP ROMTOOL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP romtoolManDate "%Y-%m-%d" UTC)

set(romtoolPackages libnvrscio1 libnvrscio-dev)
if(TARGET romtool-cli)
  list(APPEND romtoolPackages romtool-cli)
endif()
if(TARGET romtool)
  list(APPEND romtoolPackages romtool)
endif()

# The manual pages, made from packaging/man/*.1.in; romtool-cli's exit codes come from the
# program itself (packaging/make-man.cmake).
set(ROMTOOL_MAN_DIR ${CMAKE_BINARY_DIR}/man)
function(romtool_manual_page name component)
  set(source ${PROJECT_SOURCE_DIR}/packaging/man/${name}.1.in)
  set(page ${ROMTOOL_MAN_DIR}/${name}.1.gz)
  set(program "")
  set(depends "")
  if(ARGN)
    set(program -DPROGRAM=$<TARGET_FILE:${ARGN}>)
    set(depends ${ARGN})
  endif()
  add_custom_command(
    OUTPUT ${page} ${ROMTOOL_MAN_DIR}/${name}.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ROMTOOL_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 ${CMAKE_COMMAND} -DINPUT=${source}
            -DOUTPUT=${page} -DVERSION=${PROJECT_VERSION} -DDATE=${romtoolManDate} ${program}
            -P ${PROJECT_SOURCE_DIR}/packaging/make-man.cmake
    DEPENDS ${source} ${depends} ${PROJECT_SOURCE_DIR}/packaging/make-man.cmake
            ${PROJECT_SOURCE_DIR}/packaging/exit-codes.cmake
    COMMENT "Making the manual page of ${name}"
    VERBATIM)
  add_custom_target(${name}_man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# The programs must run on the build machine to give their page its exit codes.
if(TARGET romtool-cli AND NOT CMAKE_CROSSCOMPILING)
  romtool_manual_page(romtool-cli romtool-cli romtool-cli)
  if(BUILD_TESTING)
    # The README's table of exit codes and the page's commands and options agree with
    # the program's own help.
    add_test(NAME romtool_cli_manual
             COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:romtool-cli>
                     -DREADME=${PROJECT_SOURCE_DIR}/README.md
                     -DPAGE=${ROMTOOL_MAN_DIR}/romtool-cli.1
                     -P ${PROJECT_SOURCE_DIR}/packaging/check-manual.cmake)
  endif()
endif()
if(TARGET romtool)
  romtool_manual_page(romtool romtool)
endif()

if(TARGET romtool-cli)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/romtool-cli.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME romtool-cli COMPONENT romtool-cli)
endif()

# Every package's /usr/share/doc/<package>: the copyright and the changelog, compressed
# as Debian's tools compress it (gzip -9n: no name, no time stamp).
set(docDir ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${docDir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${docDir}/changelog.Debian
               @ONLY)
add_custom_command(
  OUTPUT ${docDir}/changelog.Debian.gz
  COMMAND gzip -9 -n -k -f ${docDir}/changelog.Debian
  DEPENDS ${docDir}/changelog.Debian
  VERBATIM)
add_custom_target(romtool_debian_changelog ALL DEPENDS ${docDir}/changelog.Debian.gz)
foreach(package IN LISTS romtoolPackages)
  install(FILES ${docDir}/copyright ${docDir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
  # lintian's one remark on these packages concerns Debian's own archive: a first upload
  # there closes the bug that asked for the package. These are not uploaded there.
  file(WRITE ${docDir}/lintian/${package}
       "# Not uploaded to Debian's archive: no request for packaging to close.\n"
       "${package}: initial-upload-closes-no-bugs\n")
  install(FILES ${docDir}/lintian/${package} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          COMPONENT ${package})
endforeach()

set(CPACK_PACKAGE_NAME romtool)
set(CPACK_PACKAGE_VENDOR "romtool developers")
set(CPACK_PACKAGE_CONTACT ${ROMTOOL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ROMTOOL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ROMTOOL_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE romtool)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# The packages install where the build was configured to: /usr for a system package.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Packages will install into ${CMAKE_INSTALL_PREFIX}; "
                 "configure with -DCMAKE_INSTALL_PREFIX=/usr for Debian packages")
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${romtoolPackages})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Stripped as Debian installs programs, the debug information dropped: CMake 3.25's
# -dbgsym packages (CPACK_DEBIAN_DEBUGINFO_PACKAGE) list their files in md5sums by the
# build machine's paths and carry no copyright, which lintian rejects.
set(CPACK_STRIP_FILES ON)
# libnvrscio.so.1 is built here, not installed: dpkg-shlibdeps finds it in the build tree
# and leaves the dependency on it to the explicit ones below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/nvrscio)
set(exactVersion "(= ${ROMTOOL_DEBIAN_VERSION})")

set(CPACK_DEBIAN_LIBNVRSCIO1_PACKAGE_NAME libnvrscio1)
set(CPACK_DEBIAN_LIBNVRSCIO1_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBNVRSCIO1_DESCRIPTION
    "SCSI pass-through library for NAVIR QOR USB storage devices
nvrscio finds SCSI devices behind the system's SCSI generic nodes, runs SCSI
commands on them and keeps other processes off a device while a command runs.
.
This package also gives the user logged in at the machine access to the
nodes of NAVIR QOR-720KX and QOR-508 devices (a udev rule) and makes the
directory of the library's device locks at boot (tmpfiles.d).")
# ldconfig runs through dpkg's trigger. CPack writes a postinst and postrm that call it by
# hand unless the package brings its own: these apply the lock directory's entry at once
# and take the directory away again on purge.
set(CPACK_DEBIAN_LIBNVRSCIO1_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/libnvrscio1/triggers
    ${PROJECT_SOURCE_DIR}/packaging/libnvrscio1/postinst
    ${PROJECT_SOURCE_DIR}/packaging/libnvrscio1/postrm)
# The maintainer scripts and trigger with the modes policy asks for (0755, 0644).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file (for the packages with a shared library: libnvrscio1), so that programs
# built against the library depend on this package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIBNVRSCIO-DEV_PACKAGE_NAME libnvrscio-dev)
set(CPACK_DEBIAN_LIBNVRSCIO-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBNVRSCIO-DEV_PACKAGE_DEPENDS "libnvrscio1 ${exactVersion}")
set(CPACK_DEBIAN_LIBNVRSCIO-DEV_DESCRIPTION
    "SCSI pass-through library for NAVIR QOR devices (development files)
The header, the CMake package and the pkg-config file of nvrscio, the SCSI
pass-through library for NAVIR QOR-720KX and QOR-508 USB storage devices.")

set(CPACK_DEBIAN_ROMTOOL-CLI_PACKAGE_NAME romtool-cli)
set(CPACK_DEBIAN_ROMTOOL-CLI_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_ROMTOOL-CLI_PACKAGE_DEPENDS "libnvrscio1 ${exactVersion}")
set(CPACK_DEBIAN_ROMTOOL-CLI_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_ROMTOOL-CLI_DESCRIPTION
    "Firmware ROM tool for NAVIR QOR USB storage devices (command line)
romtool-cli updates, backs up, verifies and erases the firmware ROM of NAVIR
QOR-720KX and QOR-508 USB storage devices from a terminal or a script: each
write is checked by reading it back, a backup is saved first, every operation
is recorded in a history, and JSON output and exit codes serve automation.")

set(CPACK_DEBIAN_ROMTOOL_PACKAGE_NAME romtool)
set(CPACK_DEBIAN_ROMTOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_ROMTOOL_DESCRIPTION
    "Firmware ROM tool for NAVIR QOR USB storage devices (window)
romtool shows a window that updates, backs up and erases the firmware ROM of
NAVIR QOR-720KX and QOR-508 USB storage devices. The same operations from a
terminal are in romtool-cli.")
set(romtoolDepends "romtool-cli ${exactVersion}, libnvrscio1 ${exactVersion}")
if(ROMTOOL_GUI)
  # Loaded by Qt at run time: the platform plugins and the Japanese texts of its dialogs.
  string(APPEND romtoolDepends ", qt6-qpa-plugins, qt6-translations-l10n")
  set(CPACK_DEBIAN_ROMTOOL_PACKAGE_RECOMMENDS "qt6-wayland, fonts-ipafont-gothic | fonts-noto-cjk")
endif()
set(CPACK_DEBIAN_ROMTOOL_PACKAGE_DEPENDS ${romtoolDepends})

# Each description: a summary line, then the long description.
include(CPack)
