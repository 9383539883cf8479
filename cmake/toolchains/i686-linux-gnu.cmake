# Linux on 32-bit x86, with Debian's g++-i686-linux-gnu; the tests run under qemu-i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(karvel_target i686-linux-gnu)
set(karvel_architecture i386)
set(karvel_multiarch i386-linux-gnu)
set(karvel_emulator qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
