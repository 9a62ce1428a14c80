# Windows installer and archive from a Windows build (here a mingw-w64 cross build):
#   cmake --build build/windows --target package     (or: cd build/windows && cpack)
# makes, in build/windows/packages,
#   romtool-<version>-win64.exe   an NSIS installer (romtool-<version>-win32.exe from a
#                                 32-bit build)
#   romtool-<version>-win64.zip   the same files, unpacked anywhere
#
# The installer puts into Program Files\romtool (the 32-bit one into Program Files (x86)
# on 64-bit Windows):
#   bin\romtool.exe, bin\romtool-cli.exe, bin\nvrscio.dll   the window, the terminal, the
#                                                            library beside them
#   include\nvrscio.h, lib\libnvrscio.dll.a                 to build against the library
#   lib\cmake\nvrscio\                                      find_package(nvrscio) for
#                                                            MinGW builds
#   README.md, Uninstall.exe
# and a Start menu folder "romtool" (for all users) with the window and the uninstaller.
# The uninstaller is listed in Apps and Features (Add/Remove Programs) and removes all of
# it. Installing over an earlier version uninstalls that one first.
#
# The installer runs silently with /S (and /D=<folder>, the last argument, for another
# folder); the uninstaller with /S. packaging/test-windows-installers checks both under
# wine.

set(romtoolWindowsArch win32)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(romtoolWindowsArch win64)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)

set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_PACKAGE_NAME romtool)
set(CPACK_PACKAGE_VENDOR "romtool developers")
set(CPACK_PACKAGE_CONTACT "romtool developers <romtool@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Updates, backs up and erases the firmware ROM of NAVIR QOR USB storage devices")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_SYSTEM_NAME ${romtoolWindowsArch})
set(CPACK_PACKAGE_FILE_NAME romtool-${PROJECT_VERSION}-${romtoolWindowsArch})
# One set of files, whatever component each install rule names (the components split the
# Debian packages only). The programs and the DLL without their symbol tables: 40 % less.
set(CPACK_MONOLITHIC_INSTALL ON)
set(CPACK_STRIP_FILES ON)
# The folder below Program Files, the Start menu folder and the uninstall entry's name.
set(CPACK_PACKAGE_INSTALL_DIRECTORY romtool)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY romtool)

# The installer's title; the uninstall entry's name.
set(CPACK_NSIS_PACKAGE_NAME "romtool")
set(CPACK_NSIS_DISPLAY_NAME "romtool")
set(CPACK_NSIS_UNINSTALL_NAME Uninstall)
# The installer is made from cmake/NSIS.template.in (on the module path). The 64-bit one is
# a 64-bit program: it does not start on 32-bit Windows, and its uninstall entry is where
# 64-bit programs have theirs. Both are Unicode programs, so that folders with any
# characters (a Japanese user name) work.
if(romtoolWindowsArch STREQUAL "win64")
  set(CPACK_ROMTOOL_NSIS_TARGET amd64-unicode)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
else()
  set(CPACK_ROMTOOL_NSIS_TARGET x86-unicode)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES")
endif()
# The Start menu entry of the window, when it is built; the uninstall entry shows its icon.
if(TARGET romtool)
  set(CPACK_PACKAGE_EXECUTABLES romtool romtool)
  set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\romtool.exe")
else()
  set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\romtool-cli.exe")
endif()

include(CPack)
