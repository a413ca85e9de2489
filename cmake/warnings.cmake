# One list of warnings for the whole project; every warning is an error.
# zul_warnings: runtime and forwarder. zul_test_warnings: tests and tools, which
# use the standard library and GoogleTest freely, so -Wconversion stays off there
# (gtest's own macros trip it on every integer comparison).
add_library(zul_warnings INTERFACE)
add_library(zul_test_warnings INTERFACE)
set(_zul_common -Wall -Wextra -Wpedantic -Wshadow -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> -Wcast-align -Wnull-dereference -Wdouble-promotion
  -Wimplicit-fallthrough -Wundef)
target_compile_options(zul_test_warnings INTERFACE ${_zul_common})
target_compile_options(zul_warnings INTERFACE ${_zul_common}
  -Wconversion -Wsign-conversion
  # The runtime carries no exceptions and no RTTI.
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -Wold-style-cast>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang calls an inline accessor that only an `if constexpr` branch of the
  # other platform uses "not needed"; it is dropped all the same.
  target_compile_options(zul_warnings INTERFACE -Wno-unneeded-internal-declaration)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives for -Wnull-dereference after inlining
  # atomics in release builds; the sanitizer builds check the real thing.
  target_compile_options(zul_warnings INTERFACE -Wno-null-dereference)
  target_compile_options(zul_test_warnings INTERFACE -Wno-null-dereference)
endif()
