# Cross build for 64-bit ARM hubs (Debian arm64) on an x86-64 Debian machine with multiarch:
# the cross compiler of crossbuild-essential-arm64 and the :arm64 -dev libraries installed
# beside the native ones (scripts/install-cross-deps.sh arm64). Target programs run under
# qemu-user, so test discovery and `./run test --arch arm64` work on this machine.
set(LUMETRA_CROSS_TRIPLET aarch64-linux-gnu)
set(LUMETRA_CROSS_QEMU qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
