# The shipped executables, kiv-forward, kiv-forward-gui and kiv-tools: the same resources
# (application manifest, version) and image settings in the test build and
# in the release, so that the tests see what users get; in the release also
# their symbols split off and their install rules (cmake/release.cmake).

# The copyright line of the version resources: the one in LICENSE.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE KIV_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)

# The manifest as embedded: without its comments and the space between its
# elements, which every forwarder copy would carry.
file(READ ${PROJECT_SOURCE_DIR}/resources/kiv.manifest manifest)
string(REGEX REPLACE "<!--([^-]|-[^-])*-->" "" manifest "${manifest}")
string(REGEX REPLACE ">[ \t\r\n]+" ">" manifest "${manifest}")
string(REGEX REPLACE "[ \t\r\n]+<" "<" manifest "${manifest}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/kiv.manifest CONTENT "${manifest}" @ONLY)
set(KIV_MANIFEST ${PROJECT_BINARY_DIR}/kiv.manifest)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/resources/kiv.manifest)

# kiv_product(TARGET DESCRIPTION [LTO]): TARGET.exe with its resources and
# image settings; DESCRIPTION becomes its FileDescription. LTO: the release
# links it with link-time optimisation.
function(kiv_product target description)
  set(KIV_RC_FILE_NAME "${target}.exe")
  set(KIV_RC_INTERNAL_NAME "${target}")
  set(KIV_RC_DESCRIPTION "${description}")
  set(KIV_RC_MANIFEST "${KIV_MANIFEST}")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
  configure_file(${PROJECT_SOURCE_DIR}/resources/version.rc.in ${rc} @ONLY)
  # windres reads the manifest, which the dependency scanner does not see.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${KIV_RC_MANIFEST})
  target_sources(${target} PRIVATE ${rc})
  target_link_options(${target} PRIVATE -municode
    # Windows 8 (6.2) is the oldest system the product runs on (Jobs nest
    # from it on); older systems refuse to load the programs rather than
    # fail in the middle of a run.
    -Wl,--major-subsystem-version,6,--minor-subsystem-version,2
    -Wl,--major-os-version,6,--minor-os-version,2
    # No link time in the image header: the same sources give the same bytes.
    -Wl,--no-insert-timestamp
    # A console program that keeps to its own per-user state, as every
    # program of the system's own tool chain declares.
    -Wl,--tsaware)
  if(KIV_RELEASE)
    kiv_release_executable(${target} "${description}" ${ARGN})
  endif()
endfunction()
