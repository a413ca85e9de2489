# The release build (preset windows-release): the shipped executables
# optimised for size, without debug information (the symbols go to a file
# beside each program), and the same bytes from the same sources wherever and
# whenever they are built. The package itself is in cmake/package.cmake.
option(KIV_RELEASE "Build the release: size-optimised, stripped, reproducible executables and the package" OFF)

if(KIV_RELEASE)
  if(NOT WIN32)
    message(FATAL_ERROR "KIV_RELEASE builds the Windows programs; use the windows-release preset")
  endif()
  # Every function and datum in its own section, so that the linker drops
  # what nothing reaches. The objects carry both machine code and the
  # compiler's intermediate form ("fat"): the forwarder links with link-time
  # optimisation, which this compiler cannot do for the manager (an internal
  # compiler error in the standard library's containers), and the manager
  # links the machine code. -g feeds only the symbols file; it changes no
  # code. No build paths in the output: the source tree is /kiv, the build
  # tree /kiv/build, wherever they are (a debugger maps /kiv to a checkout).
  # No compiler banner in every object.
  set(prefix_maps -ffile-prefix-map=${PROJECT_BINARY_DIR}=/kiv/build -ffile-prefix-map=${PROJECT_SOURCE_DIR}=/kiv)
  add_compile_options(-ffunction-sections -fdata-sections -flto -ffat-lto-objects -g -fno-ident ${prefix_maps})
  add_link_options(-Wl,--gc-sections ${prefix_maps})
endif()

# Splits the symbols of a linked program into PROGRAM.debug beside it and
# strips the program, so that the file in the build tree is the file shipped
# (and the one the manager copies). With LTO, links with link-time
# optimisation.
function(kiv_release_executable target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "LTO" "" "")
  if(arg_LTO)
    target_link_options(${target} PRIVATE -flto=auto -g)
  else()
    # The linker would otherwise optimise the intermediate form it finds.
    target_link_options(${target} PRIVATE -fno-lto)
  endif()
  # The linker map, for scripts/size-report: where the bytes go.
  target_link_options(${target} PRIVATE -Wl,-Map=$<TARGET_FILE:${target}>.map)
  # objcopy and strip write the time of their run into the image header
  # unless SOURCE_DATE_EPOCH names one: 0, as the linker left it.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
            ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
