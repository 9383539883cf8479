# Run by cpack on the staged files of the Debian package, right before it packs them
# (CPACK_PRE_BUILD_SCRIPTS), so that the package is what Debian expects and the same
# bytes whoever packs it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# Every time in the package (the archive members' and the files') is this one, and the
# date of its changelog below.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_KARVEL_RELEASE_EPOCH}")
endif()

# The install makes each folder with the packer's umask, which would put 0700 (umask
# 077) or 0775 (umask 002) folders into the package; the files' modes are set by the
# install rules already. install's own setting for folders cannot help, as the umask
# masks the mode it creates them with.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()

# Debian reads a package's license from the file copyright in its documents folder.
set(documents "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_KARVEL_DOCUMENTS_FOLDER}")
file(RENAME "${documents}/LICENSE" "${documents}/copyright")

# A version without a Debian revision makes this a native package, whose changelog.gz
# Debian reads in its own changelog format. It gets one entry for this version that
# holds CHANGELOG whole, each line indented by two spaces as the format wants.
file(STRINGS "${CPACK_KARVEL_CHANGELOG}" upstream_lines)
set(changelog "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n")
foreach(line IN LISTS upstream_lines)
  if(line STREQUAL "")
    string(APPEND changelog "\n")
  else()
    string(APPEND changelog "  ${line}\n")
  endif()
endforeach()
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(APPEND changelog "\n -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
file(WRITE "${documents}/changelog" "${changelog}")
file(REMOVE "${documents}/changelog.gz")
execute_process(COMMAND "${CPACK_KARVEL_GZIP}" -9n "${documents}/changelog" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${documents}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
