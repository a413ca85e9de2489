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
  # clang (the ARM64 build) has no fat objects; it links only the
  # forwarders, all with link-time optimisation, and optimises for size as
  # far as it goes (fixed-size instructions take more room).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(fat -Oz)
  else()
    set(fat -ffat-lto-objects)
  endif()
  add_compile_options(-ffunction-sections -fdata-sections -flto ${fat} -g -fno-ident ${prefix_maps})
  add_link_options(-Wl,--gc-sections ${prefix_maps})

  # The one time of the release: SOURCE_DATE_EPOCH, else the commit's, else
  # 1980-01-01, the earliest a ZIP entry can hold. It dates the signatures
  # and every file of the package.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(KIV_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  else()
    execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE KIV_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
    if(git_failed OR NOT KIV_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
      set(KIV_SOURCE_DATE_EPOCH 315532800)
    endif()
  endif()

  # Authenticode signatures (SHA-256) on the shipped programs, made by
  # osslsigncode as the last step of each link, so that the package, its
  # SHA256SUMS and every forwarder copy a manager makes carry them. Signed
  # with the key of KIV_SIGN_CERT and KIV_SIGN_KEY (PEM), or of KIV_SIGN_PKCS12;
  # a key's password is read from the file KIV_SIGN_PASSWORD_FILE, so that no
  # command line or cache holds it. The signing time is the release's time,
  # so two builds with one key give the same bytes; a time stamp
  # (KIV_SIGN_TIMESTAMP_URL, RFC 3161) asks a server, and its answer differs
  # from one build to the next.
  set(KIV_SIGN_CERT "" CACHE FILEPATH "PEM certificate chain to sign the programs with (with KIV_SIGN_KEY)")
  set(KIV_SIGN_KEY "" CACHE FILEPATH "PEM private key to sign the programs with (with KIV_SIGN_CERT)")
  set(KIV_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file with the certificate chain and key to sign with")
  set(KIV_SIGN_PASSWORD_FILE "" CACHE FILEPATH "A file whose first line is the signing key's password")
  set(KIV_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server for the signatures (none: no time stamp)")
  set(kiv_sign_with "")
  if(KIV_SIGN_PKCS12)
    set(kiv_sign_with -pkcs12 ${KIV_SIGN_PKCS12})
  elseif(KIV_SIGN_CERT OR KIV_SIGN_KEY)
    if(NOT KIV_SIGN_CERT OR NOT KIV_SIGN_KEY)
      message(FATAL_ERROR "signing needs both KIV_SIGN_CERT and KIV_SIGN_KEY (or KIV_SIGN_PKCS12)")
    endif()
    set(kiv_sign_with -certs ${KIV_SIGN_CERT} -key ${KIV_SIGN_KEY})
  endif()
  if(kiv_sign_with)
    find_program(KIV_OSSLSIGNCODE osslsigncode REQUIRED)
    if(KIV_SIGN_PASSWORD_FILE)
      list(APPEND kiv_sign_with -readpass ${KIV_SIGN_PASSWORD_FILE})
    endif()
    if(KIV_SIGN_TIMESTAMP_URL)
      list(APPEND kiv_sign_with -ts ${KIV_SIGN_TIMESTAMP_URL})
    endif()
  endif()
endif()

# Splits the symbols of a linked program into PROGRAM.debug beside it and
# strips the program, so that the file in the build tree is the file shipped
# (and the one the manager copies). With LTO, links with link-time
# optimisation.
function(kiv_release_executable target description)
  cmake_parse_arguments(PARSE_ARGV 2 arg "LTO" "" "")
  if(arg_LTO AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_link_options(${target} PRIVATE -flto -g)
  elseif(arg_LTO)
    # One partition: the whole program optimised as one unit, as lld does,
    # rather than in parallel pieces, each with its own copy of the
    # constants and the padding between them (a kilobyte of the forwarder;
    # the link takes a second longer).
    target_link_options(${target} PRIVATE -flto=auto -flto-partition=one -g)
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
  if(kiv_sign_with)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E rm -f $<TARGET_FILE:${target}>.signed
      COMMAND ${KIV_OSSLSIGNCODE} sign ${kiv_sign_with} -h sha256 -n ${description} -time ${KIV_SOURCE_DATE_EPOCH}
              -in $<TARGET_FILE:${target}> -out $<TARGET_FILE:${target}>.signed
      COMMAND ${CMAKE_COMMAND} -E rename $<TARGET_FILE:${target}>.signed $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()
