# Install rules and the packages. `cmake --install` lays out the program, its manual
# page and its documents under the prefix as a Debian package holds them; `cpack` packs
# the same install into karvel_<version>_<arch>.deb, with /usr as the prefix. For
# Windows it packs karvel-<version>-win64.zip instead: karvel.exe, README.md and LICENSE
# side by side.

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

# The manual page and the changelog are installed compressed. gzip -n leaves the name
# and the time out of the header, so the same source gives the same bytes on every build.
find_program(KARVEL_GZIP gzip REQUIRED)
set(documents_folder ${PROJECT_BINARY_DIR}/documents)
function(karvel_compress_document source name)
  add_custom_command(OUTPUT ${documents_folder}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${documents_folder}/${name}
    COMMAND ${KARVEL_GZIP} -9nf ${documents_folder}/${name}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()
set(compressed_page ${documents_folder}/karvel.1.gz)
set(compressed_changelog ${documents_folder}/changelog.gz)
karvel_compress_document(man/karvel.1 karvel.1)
karvel_compress_document(debian/changelog changelog)
add_custom_target(karvel_documents ALL DEPENDS ${compressed_page} ${compressed_changelog})

install(TARGETS karvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cmake --install --strip, and every package) also drops the
# compiler's notes, as Debian's own packages do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/karvel\" COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${compressed_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The license is in the machine-readable copyright file, where Debian looks for it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/sample-frames.png
  ${PROJECT_SOURCE_DIR}/debian/copyright ${compressed_changelog}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(KARVEL_PACKAGE_MAINTAINER "The karvel developers <maintainers@users.noreply.c-seed-44326264.example>"
  CACHE STRING "Maintainer named in the Debian package")

# The package version is the project's version; debian/changelog must start with it
# (a packaging test checks that).
set(CPACK_PACKAGE_NAME karvel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "carver of the JPEG images inside videos, disk images and dumps")
set(CPACK_PACKAGE_DESCRIPTION
  "karvel searches one file of any kind (a Motion-JPEG video, a disk image,
a memory dump) for JPEG images and writes each image it finds, byte for
byte, to a file of its own under counted-up names: out000.jpg, out001.jpg,
out002.jpg, ... It reads the input whole and interprets no container
format: an image is every run of bytes from a JPEG start marker to the
next end marker.")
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
