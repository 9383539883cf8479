# Install rules and the Windows zip. `cmake --install` lays out the program, its manual
# page, its documents and the examples under the prefix. Debian's package is built from
# debian/ with dpkg-buildpackage, which runs this same install. For Windows `cpack`
# packs karvel-<version>-win64.zip: karvel.exe, README.md and LICENSE side by side.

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
# debian/rules puts those in place.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/sample-frames.png
  ${PROJECT_SOURCE_DIR}/LICENSE ${compressed_changelog}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The sample video with the recipes of the two binary files, the video and the picture
# of its frames. The recipe of the video is an example to read and adapt, installed as a
# document; the contact sheet's script runs where it is installed (it carves the sample
# beside it with the karvel on PATH), so it is installed as a program.
install(FILES ${PROJECT_SOURCE_DIR}/examples/sample.mov ${PROJECT_SOURCE_DIR}/examples/make_sample.sh
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/make_contact_sheet.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
