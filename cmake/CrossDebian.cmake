# Shared part of the Debian cross toolchain files: the compiler of the
# triple, libraries and headers only from the target's multiarch folders,
# pkg-config reading only the target's .pc files, and qemu-user as the
# emulator CTest runs the test programs through.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${NOZZLEFETCH_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${NOZZLEFETCH_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${NOZZLEFETCH_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${NOZZLEFETCH_CROSS_TRIPLE}-g++)

find_program(NOZZLEFETCH_CROSS_EMULATOR ${NOZZLEFETCH_CROSS_QEMU})
if(NOZZLEFETCH_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NOZZLEFETCH_CROSS_EMULATOR})
endif()

# Build tools (python3, gzip) are the machine's own. Libraries and CMake
# packages come from the target's multiarch folders (/usr/lib/TRIPLE, through
# CMAKE_LIBRARY_ARCHITECTURE) or the cross compiler's own root.
set(CMAKE_FIND_ROOT_PATH /usr/${NOZZLEFETCH_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${NOZZLEFETCH_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
