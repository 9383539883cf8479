# Install rules and the packages. `cmake --install` lays out the program, its
# manual page and its documents under the prefix; `cpack` packs the same install
# into karvel_<version>_<arch>.deb, with /usr as the prefix. For Windows it packs
# karvel-<version>-win64.zip instead: karvel.exe, README.md and LICENSE side by side.

if(WIN32)
  install(TARGETS karvel RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  set(CPACK_PACKAGE_NAME karvel)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)

install(TARGETS karvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/karvel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(KARVEL_PACKAGE_MAINTAINER "The karvel developers <maintainers@users.noreply.c-seed-44326264.example>"
  CACHE STRING "Maintainer named in the Debian package")

# The package version is the project's version; nothing else spells it.
set(CPACK_PACKAGE_NAME karvel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find the JPEG images inside any file and save each one")
set(CPACK_PACKAGE_DESCRIPTION
  "karvel searches one file of any kind (a Motion-JPEG video, a disk image, a memory
dump) for JPEG images and writes each image it finds, byte for byte, to a file of
its own under counted-up names: out000.jpg, out001.jpg, out002.jpg, ...
It reads the input whole and interprets no container format: an image is every
run of bytes from a JPEG start marker to the next end marker.")
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KARVEL_PACKAGE_MAINTAINER}")

# dpkg-shlibdeps (from dpkg-dev) reads from the program which shared libraries it
# needs, and the lowest versions of them; today that is libc6 alone, as the release
# program uses nothing of libstdc++ at run time. Without the tool the package names
# both C and C++ runtime libraries, a safe superset, without versions.
find_program(KARVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KARVEL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()

include(CPack)
