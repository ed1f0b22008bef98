# Shared part of the Debian multiarch toolchains: the including file sets
# LUMETRA_CROSS_TRIPLET (the GNU triplet, also the multiarch library directory) and
# LUMETRA_CROSS_QEMU (the qemu-user program that runs the target's executables).
#
# Multiarch keeps the target's libraries in /usr/lib/<triplet> of this very machine, so the
# system root is / and only the library search is pointed at the target's directories;
# headers in /usr/include are shared by every architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${LUMETRA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LUMETRA_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${LUMETRA_CROSS_TRIPLET})
set(CMAKE_STRIP ${LUMETRA_CROSS_TRIPLET}-strip)

# With CMAKE_LIBRARY_ARCHITECTURE set, libraries and CMake packages are looked up in
# /usr/lib/<triplet> first; the build machine's own library directory is never taken.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)

# simdjson's -dev package is not co-installable across architectures: the target has only
# the runtime library, which cmake/cross/simdjson describes (headers from /usr/include).
set(simdjson_DIR ${CMAKE_CURRENT_LIST_DIR}/../cross/simdjson CACHE PATH "simdjson for the target" FORCE)

# pkg-config answers for the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${LUMETRA_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The target's executables (test discovery, `./run test --arch`) run under qemu-user; the
# target's loader and libraries are found in their multiarch places, so qemu needs no -L.
find_program(LUMETRA_QEMU_PROGRAM ${LUMETRA_CROSS_QEMU})
if(LUMETRA_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMETRA_QEMU_PROGRAM})
endif()
