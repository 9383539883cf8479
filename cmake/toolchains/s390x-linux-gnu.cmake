# Linux on 64-bit IBM Z, big-endian, with Debian's g++-s390x-linux-gnu; the tests run under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(karvel_target s390x-linux-gnu)
set(karvel_architecture s390x)
set(karvel_multiarch s390x-linux-gnu)
set(karvel_emulator qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
