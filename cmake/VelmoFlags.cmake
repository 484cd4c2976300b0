# Compiler flags shared by every target, and the flags that only the engine and the scanner take.

option(VELMO_WERROR "Treat warnings as errors" OFF)
option(VELMO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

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

# Engine and scanner code: no exceptions, no RTTI, every warning.
function(velmo_strict_target target)
  target_compile_options(${target} PRIVATE ${VELMO_WARNINGS} -fno-exceptions -fno-rtti)
endfunction()

# Tests, tools and benchmarks may use the standard library freely.
function(velmo_relaxed_target target)
  target_compile_options(${target} PRIVATE ${VELMO_WARNINGS})
endfunction()
