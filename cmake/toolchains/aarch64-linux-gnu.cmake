# Linux on 64-bit ARM, with Debian's g++-aarch64-linux-gnu; the tests run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(karvel_target aarch64-linux-gnu)
set(karvel_architecture arm64)
set(karvel_multiarch aarch64-linux-gnu)
set(karvel_emulator qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
