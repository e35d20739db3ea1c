# The hardening Debian builds its own packages with, on by default: the
# program parses what a possibly hostile server sends. Sanitizer and fuzzer
# builds are left as they are (the sanitizers bring their own checks, and
# FORTIFY's checked functions get in their way).
option(NOZZLEFETCH_HARDENING "Compile and link with the hardening flags (not in sanitizer builds)" ON)

# What the install test checks the binary for: NOZZLEFETCH_HARDENED, and the
# condition (a generator expression) under which FORTIFY is on as well.
set(NOZZLEFETCH_HARDENED OFF)
set(NOZZLEFETCH_FORTIFIED "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
if(NOT NOZZLEFETCH_HARDENING OR NOT NOZZLEFETCH_SANITIZE STREQUAL "" OR NOZZLEFETCH_FUZZERS)
  return()
endif()
set(NOZZLEFETCH_HARDENED ON)

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

add_compile_options(-fstack-protector-strong)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "nozzlefetch_has${flag}" supported)
  check_cxx_compiler_flag(${flag} ${supported})
  if(${supported})
    add_compile_options(${flag})
  endif()
endforeach()

# FORTIFY works only with optimisation (glibc warns without it, which fails a
# -Werror build), so a Debug build goes without. A level the compiler may
# already define is replaced rather than redefined.
add_compile_options("$<${NOZZLEFETCH_FORTIFIED}:-U_FORTIFY_SOURCE>"
                    "$<${NOZZLEFETCH_FORTIFIED}:-D_FORTIFY_SOURCE=2>")

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_link_options(-Wl,-z,relro -Wl,-z,now)
