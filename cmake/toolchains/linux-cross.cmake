# What the Linux cross toolchains share. The including file sets karvel_target (the GNU
# triplet of Debian's cross compiler) and karvel_emulator (the qemu-user program that
# runs the target's binaries here) before including this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${karvel_target}-gcc)
set(CMAKE_CXX_COMPILER ${karvel_target}-g++)

# Libraries and headers come from the target's own tree, programs from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${karvel_target})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static programs run under qemu-user without a root file system of the target.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(karvel_emulator_path ${karvel_emulator} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${karvel_emulator_path})
