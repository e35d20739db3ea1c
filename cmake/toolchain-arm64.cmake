# Cross build for 64-bit ARM (Debian arm64) with Debian's cross compiler and
# the arm64 -dev packages installed beside the native ones (multiarch).
# Programs built here run under qemu-user, so CTest can run the tests.
set(NOZZLEFETCH_CROSS_TRIPLE aarch64-linux-gnu)
set(NOZZLEFETCH_CROSS_PROCESSOR aarch64)
set(NOZZLEFETCH_CROSS_DEB_ARCH arm64)
set(NOZZLEFETCH_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/CrossDebian.cmake)
