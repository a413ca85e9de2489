# Cross build of the ARM64 Windows forwarders with clang 14 and lld (preset
# windows-arm64), tested under Debian's arm64 wine (scripts/arm64-wine).
# Debian has the MinGW headers but no ARM64 C runtime start-up, compiler
# runtime, C++ library or import libraries: the programs start at an entry
# point of their own and bring the compiler's helpers and their import
# libraries (startup/), and the C++ headers of the x86_64 MinGW libstdc++
# serve header-only (<atomic>, <type_traits>, placement new: nothing of
# them needs the library). Only what builds that way is built: the
# forwarders and the ARM64 test programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(kiv_target aarch64-w64-windows-gnu)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_ASM_COMPILER clang-14)
set(CMAKE_C_COMPILER_TARGET ${kiv_target})
set(CMAKE_CXX_COMPILER_TARGET ${kiv_target})
set(CMAKE_ASM_COMPILER_TARGET ${kiv_target})
set(CMAKE_RC_COMPILER llvm-windres-14)
set(CMAKE_RC_FLAGS_INIT "--target=aarch64-w64-mingw32 -I/usr/share/mingw-w64/include")
set(CMAKE_AR llvm-ar-14)
set(CMAKE_RANLIB llvm-ranlib-14)
set(CMAKE_OBJCOPY llvm-objcopy-14)
set(CMAKE_STRIP llvm-strip-14)
# No program links before the project's own start-up exists.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(kiv_gcc /usr/lib/gcc/x86_64-w64-mingw32/12-posix)
set(kiv_c_headers "-D_ARM64_ -nostdlibinc -isystem /usr/lib/llvm-14/lib/clang/14.0.6/include"
  "-isystem /usr/share/mingw-w64/include")
list(JOIN kiv_c_headers " " kiv_c_headers)
set(kiv_cxx_headers "-nostdinc++ -isystem ${kiv_gcc}/include/c++ -isystem ${kiv_gcc}/include/c++/x86_64-w64-mingw32")
# Windows on ARM64 unwinds every frame by its table, whatever the language.
set(CMAKE_C_FLAGS_INIT "${kiv_c_headers} -funwind-tables")
set(CMAKE_CXX_FLAGS_INIT "${kiv_cxx_headers} ${kiv_c_headers} -funwind-tables")
set(CMAKE_ASM_FLAGS_INIT "-D_ARM64_")
# The compile flags above stand on the link line too, where they do nothing.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -Wno-unused-command-line-argument")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/arm64-wine)
