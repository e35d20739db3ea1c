# Cross build for 32-bit ARM with hardware floating point (Debian armhf, the
# userland of many Raspberry Pi systems); see toolchain-arm64.cmake.
set(NOZZLEFETCH_CROSS_TRIPLE arm-linux-gnueabihf)
set(NOZZLEFETCH_CROSS_PROCESSOR arm)
set(NOZZLEFETCH_CROSS_DEB_ARCH armhf)
set(NOZZLEFETCH_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/CrossDebian.cmake)
