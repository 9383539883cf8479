# Run by cpack on each Debian package it has made (CPACK_POST_BUILD_SCRIPTS). cpack
# writes the three members of the package's ar archive to files made with the packer's
# umask and copies their modes into the archive, so that the bytes of the package would
# depend on the umask; dpkg reads no member's mode, so each is set to 0644 here, the mode
# dpkg-deb gives them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# An ar archive is "!<arch>\n" and then, for each member, a header of 60 bytes and the
# member's bytes, padded to an even count. The header holds the mode as octal digits in
# the 8 bytes from offset 40, and the member's size in decimal in the 10 from offset 48.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive")
  endif()
  file(SIZE "${package}" package_size)
  set(header_offset 8)
  while(header_offset LESS package_size)
    file(READ "${package}" header OFFSET ${header_offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no member size in the header at byte ${header_offset}")
    endif()
    # dd writes the 8 bytes in place, where CMake could only write the whole file.
    math(EXPR mode_offset "${header_offset} + 40")
    execute_process(
      COMMAND sh -c "printf '100644  ' | dd of=\"$1\" bs=1 seek=\"$2\" conv=notrunc 2>/dev/null" sh
        "${package}" ${mode_offset}
      COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR header_offset "${header_offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
