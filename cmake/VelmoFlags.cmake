# Compiler flags shared by every target, and the flags that only the engine and the scanner take.

option(VELMO_WERROR "Treat warnings as errors" OFF)
option(VELMO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VELMO_LIBFUZZER "Build libFuzzer binaries (needs clang)" OFF)

set(VELMO_WARNINGS -Wall -Wextra -Wshadow -Wcast-align -Wformat=2 -Wundef -Wnon-virtual-dtor
    -Wnull-dereference -Wimplicit-fallthrough)
if(VELMO_WERROR)
  list(APPEND VELMO_WARNINGS -Werror)
endif()

if(VELMO_SANITIZE)
  set(VELMO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${VELMO_SANITIZER_FLAGS})
  add_link_options(${VELMO_SANITIZER_FLAGS})
endif()

# For libFuzzer builds: everything compiled from here on (the engine libraries the harnesses
# link, not only the harnesses) carries coverage instrumentation, since the engine's edges are
# what guide the fuzzer, and the sanitizers, so that the engine's faults are caught. Build-time
# tools added before the call stay plain.
function(velmo_fuzz_instrumentation)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELMO_LIBFUZZER needs clang (CC=clang CXX=clang++)")
  endif()
  set(flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(-fsanitize=fuzzer-no-link ${flags})
  add_link_options(${flags})
endfunction()

# Engine code generation. GCC on x86-64 expands copies and fills whose size is unknown but
# bounded (a cell, a key, a page image) as rep movs/stos, whose start-up costs more than the
# C library's vector routines take for the short blocks the engine moves; they are left to the
# library. Copies of a small constant size stay inline moves.
set(VELMO_ENGINE_CODEGEN)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND VELMO_ENGINE_CODEGEN -mstringop-strategy=libcall)
endif()

# Engine and scanner code: no exceptions, no RTTI, every warning.
function(velmo_strict_target target)
  target_compile_options(${target} PRIVATE ${VELMO_WARNINGS} -fno-exceptions -fno-rtti)
endfunction()

# Tests, tools and benchmarks may use the standard library freely.
function(velmo_relaxed_target target)
  target_compile_options(${target} PRIVATE ${VELMO_WARNINGS})
endfunction()

# Links an executable statically, as a position-independent executable so that its addresses
# stay random: no shared library is looked up, mapped and relocated at every start (about 3 ms of
# a 20 ms scan of a small file). Not with the sanitizers, whose run-time libraries are shared.
include(CheckLinkerFlag)
check_linker_flag(CXX -static-pie VELMO_HAVE_STATIC_PIE)
function(velmo_link_static target)
  if(VELMO_HAVE_STATIC_PIE AND NOT VELMO_SANITIZE AND NOT VELMO_LIBFUZZER)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_options(${target} PRIVATE -static-pie)
  endif()
endfunction()
