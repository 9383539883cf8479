# The hardening Debian builds its packages with (dpkg-buildflags, with bindnow added as
# DEB_BUILD_MAINT_OPTIONS=hardening=+all does): libc calls checked against the buffer's
# size, a strong stack protector, format strings checked, and relocations made read-only
# and bound before main runs. The flags are spelled out here rather than asked of
# dpkg-buildflags, so that a machine without dpkg-dev builds the same program. The program
# is position-independent by the compiler's default on Debian.
option(KARVEL_HARDENING "Build with the hardening flags of Debian's packages" OFF)
if(KARVEL_HARDENING)
  # The checked libc calls need the optimiser; a debug build would only warn.
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
