# Cross build for 32-bit ARM hubs (Debian armhf: ARMv7, hard float) on an x86-64 Debian
# machine with multiarch: the cross compiler of crossbuild-essential-armhf and the :armhf -dev
# libraries installed beside the native ones (scripts/install-cross-deps.sh armhf). Target
# programs run under qemu-user.
set(LUMETRA_CROSS_TRIPLET arm-linux-gnueabihf)
set(LUMETRA_CROSS_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
