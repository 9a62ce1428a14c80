# Debian packages from a Release build:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build/release && (cd build/release && cpack -G DEB)
#
#   romtool         the window, romtool-cli with its manual page and bash completion, the
#                   desktop entry, the udev rule for the devices' nodes, and whatever else
#                   is installed without naming a component
#   libnvrscio1     libnvrscio.so.1, with the ldconfig trigger; the tmpfiles.d entry of
#                   the mutex directory
#   libnvrscio-dev  nvrscio.h, libnvrscio.so, the CMake package and nvrscio.pc
#
# Dependencies on other packages come from dpkg-shlibdeps, plus what is loaded at run time
# and so invisible to it (Qt's platform plugins and translations).
include(GNUInstallDirs)

# The manual page of romtool-cli, made from its own --help.
find_program(HELP2MAN_EXECUTABLE help2man)
if(TARGET romtool-cli AND NOT CMAKE_CROSSCOMPILING)
  if(HELP2MAN_EXECUTABLE)
    set(manPage ${CMAKE_BINARY_DIR}/man/romtool-cli.1.gz)
    add_custom_command(
      OUTPUT ${manPage}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 ${CMAKE_COMMAND}
              -DPROGRAM=$<TARGET_FILE:romtool-cli>
              "-DNAME=update, back up, verify and erase the firmware ROM of QOR devices"
              -DOUTPUT=${manPage} -P ${PROJECT_SOURCE_DIR}/packaging/make-man.cmake
      DEPENDS romtool-cli ${PROJECT_SOURCE_DIR}/packaging/make-man.cmake
      COMMENT "Making the manual page of romtool-cli"
      VERBATIM)
    add_custom_target(romtool_cli_man ALL DEPENDS ${manPage})
    install(FILES ${manPage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT romtool)
  else()
    message(STATUS "help2man not found: no manual page for romtool-cli")
  endif()
endif()

if(TARGET romtool-cli)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/romtool-cli.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME romtool-cli COMPONENT romtool)
endif()

set(CPACK_PACKAGE_NAME romtool)
set(CPACK_PACKAGE_VENDOR "romtool developers")
set(CPACK_PACKAGE_CONTACT "romtool developers <romtool@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# The packages install where the build was configured to: /usr for a system package.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Packages will install into ${CMAKE_INSTALL_PREFIX}; "
                 "configure with -DCMAKE_INSTALL_PREFIX=/usr for Debian packages")
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL romtool libnvrscio1 libnvrscio-dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# libnvrscio.so.1 is built here, not installed: dpkg-shlibdeps finds it in the build tree
# and leaves the dependency on it to the explicit one below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/nvrscio)
set(exactVersion "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_ROMTOOL_PACKAGE_NAME romtool)
set(CPACK_DEBIAN_ROMTOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_ROMTOOL_DESCRIPTION
    "Firmware ROM tool for NAVIR QOR USB storage devices
romtool updates, backs up and erases the firmware ROM of NAVIR QOR-720KX and
QOR-508 USB storage devices; romtool-cli runs the same operations from a
terminal.")
set(romtoolDepends "libnvrscio1 ${exactVersion}")
if(ROMTOOL_GUI)
  # Loaded by Qt at run time: the platform plugins and the Japanese texts of its dialogs.
  string(APPEND romtoolDepends ", qt6-qpa-plugins, qt6-translations-l10n")
  set(CPACK_DEBIAN_ROMTOOL_PACKAGE_RECOMMENDS "qt6-wayland, fonts-ipafont-gothic | fonts-noto-cjk")
endif()
set(CPACK_DEBIAN_ROMTOOL_PACKAGE_DEPENDS ${romtoolDepends})

set(CPACK_DEBIAN_LIBNVRSCIO1_PACKAGE_NAME libnvrscio1)
set(CPACK_DEBIAN_LIBNVRSCIO1_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBNVRSCIO1_DESCRIPTION
    "SCSI pass-through library for devices presented as disks
nvrscio finds SCSI devices behind the system's SCSI generic nodes, runs SCSI
commands on them and keeps other processes off a device while a command runs.")
# ldconfig runs through its trigger (CPack adds a postinst and postrm that call it too).
set(CPACK_DEBIAN_LIBNVRSCIO1_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/libnvrscio1/triggers)
# A shlibs file (for the packages with a shared library: libnvrscio1), so that programs
# built against the library depend on this package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIBNVRSCIO-DEV_PACKAGE_NAME libnvrscio-dev)
set(CPACK_DEBIAN_LIBNVRSCIO-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBNVRSCIO-DEV_PACKAGE_DEPENDS "libnvrscio1 ${exactVersion}")
set(CPACK_DEBIAN_LIBNVRSCIO-DEV_DESCRIPTION
    "SCSI pass-through library for devices presented as disks (development files)
The header, the CMake package and the pkg-config file of nvrscio.")

# Each description: a summary line, then the long description.
include(CPack)
