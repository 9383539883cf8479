# What the Linux cross toolchains share. The including file sets karvel_target (the GNU
# triplet of Debian's cross compiler), karvel_architecture and karvel_multiarch (the
# target's Debian architecture and its multiarch folder name) and karvel_emulator (the
# qemu-user program that runs the target's binaries here) before including this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${karvel_target}-gcc)
set(CMAKE_CXX_COMPILER ${karvel_target}-g++)

# Libraries and headers come from the target's own tree, programs from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${karvel_target})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libcrypto is the target's libssl-dev, which unpack-libcrypto.sh unpacks into the build
# tree: its static library in the multiarch folder, its headers shared but for
# openssl/configuration.h, which lies in the multiarch folder that a native compiler
# searches by itself and a cross compiler does not.
get_filename_component(karvel_libraries ${CMAKE_CURRENT_LIST_DIR}/../../build/cross-libraries/${karvel_architecture} ABSOLUTE)
if(NOT EXISTS ${karvel_libraries}/usr/lib/${karvel_multiarch}/libcrypto.a)
  message(FATAL_ERROR "No libcrypto for ${karvel_architecture} in ${karvel_libraries}: "
    "run cmake/toolchains/unpack-libcrypto.sh as root first")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${karvel_libraries})
set(CMAKE_LIBRARY_ARCHITECTURE ${karvel_multiarch})
set(OPENSSL_USE_STATIC_LIBS ON)
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${karvel_libraries}/usr/include/${karvel_multiarch})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${karvel_libraries}/usr/include/${karvel_multiarch})
# FindOpenSSL asks pkg-config too, which would otherwise answer with this machine's copy.
set(ENV{PKG_CONFIG_LIBDIR} ${karvel_libraries}/usr/lib/${karvel_multiarch}/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${karvel_libraries})

# Static programs run under qemu-user without a root file system of the target.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(karvel_emulator_path ${karvel_emulator} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${karvel_emulator_path})
