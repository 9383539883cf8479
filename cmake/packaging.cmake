# Install rules and the packages. `cmake --install` lays out the program, its manual
# page, its documents and the examples under the prefix. Debian's package is built from
# debian/ with dpkg-buildpackage, which runs this same install; `cpack` packs the install
# into karvel_<version>_<arch>.deb as well, with /usr as the prefix, a package made
# without debhelper that the packaging tests judge as Debian would. For Windows it packs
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
karvel_compress_document(CHANGELOG changelog)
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
# Nothing is installed from debian/. A Debian package holds a copyright file instead of
# LICENSE and, being native, a changelog in Debian's format instead of the upstream one;
# debian/rules and the scripts that cpack runs (below) put those in place.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/sample-frames.png
  ${PROJECT_SOURCE_DIR}/LICENSE ${compressed_changelog}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The sample video with the recipes of the two binary files, the video and the picture
# of its frames. The scripts are examples to read and adapt, so they are installed as
# documents, not as programs.
install(FILES ${PROJECT_SOURCE_DIR}/examples/sample.mov ${PROJECT_SOURCE_DIR}/examples/make_sample.sh
  ${PROJECT_SOURCE_DIR}/examples/make_contact_sheet.sh
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(KARVEL_PACKAGE_MAINTAINER "The karvel developers <maintainers@users.noreply.c-seed-44326264.example>"
  CACHE STRING "Maintainer named in the Debian package")

# The package version is the project's version; CHANGELOG and debian/changelog must
# start with it (a packaging test checks that).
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
# needs, and the lowest versions of them. Without the tool (or with
# -DKARVEL_DPKG_SHLIBDEPS=OFF) the package names, without versions, the packages of the
# three libraries a C++ program of g++ is linked with: the C library, libgcc_s (the
# unwinder that C++ exceptions need) and libstdc++.
find_program(KARVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KARVEL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

# The same source packs to the same bytes whoever packs it, wherever, whenever and under
# whatever umask. Every time in the package is SOURCE_DATE_EPOCH, or where the packer
# sets none, midnight UTC of the date of the release that CHANGELOG names first
# ("karvel 2.0.0 (2026-12-22)"). cpack runs deb_before_packing.cmake on the staged files
# (the time, the folders' modes, the copyright file and the changelog) and
# deb_after_packing.cmake on the package (the modes of its archive's members).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG)
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG release_line LIMIT_COUNT 1)
if(NOT release_line MATCHES "^karvel [^ ]+ \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
  message(FATAL_ERROR "CHANGELOG does not start with a line \"karvel VERSION (YYYY-MM-DD)\": ${release_line}")
endif()
# Days since 1970-01-01 of the civil date, counted in years that begin on 1 March, so
# that the leap day is the last day of its year (H. Hinnant's days_from_civil).
set(year ${CMAKE_MATCH_1})
set(month ${CMAKE_MATCH_2})
set(day ${CMAKE_MATCH_3})
if(month LESS_EQUAL 2)
  math(EXPR year "${year} - 1")
  math(EXPR month "${month} + 9")
else()
  math(EXPR month "${month} - 3")
endif()
math(EXPR year_of_era "${year} % 400")
math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
math(EXPR CPACK_KARVEL_RELEASE_EPOCH "((${year} / 400) * 146097 + ${day_of_era} - 719468) * 86400")
set(CPACK_KARVEL_DOCUMENTS_FOLDER ${CMAKE_INSTALL_DOCDIR})
set(CPACK_KARVEL_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG)
set(CPACK_KARVEL_GZIP ${KARVEL_GZIP})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_before_packing.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_after_packing.cmake)

include(CPack)
