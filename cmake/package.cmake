# The package of the release: kiv-<version>-windows-x64.zip (or -arm64) from the install
# rules below through CPack's ZIP generator. Two builds of one commit give
# the same archive: its members come sorted, and every file gets the
# release's time (KIV_SOURCE_DATE_EPOCH, cmake/release.cmake) instead of the
# time it was built. The ZIP entries' DOS times are local times:
# scripts/package packs with TZ=UTC.
# The ARM64 package holds the ARM64 forwarders and the x64 manager, which
# Windows on ARM64 runs emulated (and which installs the forwarders of the
# machine's own architecture): the one the x64 release built.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "ARM64")
  set(KIV_X64_MANAGER "${PROJECT_SOURCE_DIR}/build/windows-release/forwarder/kiv-tools.exe" CACHE FILEPATH
      "The x64 release's kiv-tools.exe, packed with the ARM64 forwarders")
  set(KIV_PACKAGE_ARCH arm64)
  install(TARGETS kiv-forward kiv-forward-gui RUNTIME DESTINATION . COMPONENT kiv)
  install(CODE "
    if(NOT EXISTS \"${KIV_X64_MANAGER}\")
      message(FATAL_ERROR \"the ARM64 package needs the x64 release's manager, ${KIV_X64_MANAGER}: build the x64 release first (scripts/package)\")
    endif()" COMPONENT kiv)
  install(PROGRAMS ${KIV_X64_MANAGER} DESTINATION . COMPONENT kiv)
  set(KIV_PACKED_MANAGER ${KIV_X64_MANAGER})
else()
  set(KIV_PACKAGE_ARCH x64)
  install(TARGETS kiv-forward kiv-forward-gui kiv-tools RUNTIME DESTINATION . COMPONENT kiv)
  set(KIV_PACKED_MANAGER $<TARGET_FILE:kiv-tools>)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/guide.md DESTINATION . RENAME README.md COMPONENT kiv)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT kiv)
# Last: the hashes of everything above, and the fixed times.
set(KIV_PACKAGE_FILES kiv-forward.exe kiv-forward-gui.exe kiv-tools.exe LICENSE README.md)
install(CODE "
  set(files \"${KIV_PACKAGE_FILES}\")
  set(epoch ${KIV_SOURCE_DATE_EPOCH})
  include(\"${CMAKE_CURRENT_LIST_DIR}/package_sums.cmake\")
" COMPONENT kiv)

# One component: CPack lists a component's files sorted, where a package
# without components follows the order in which the file system lists the
# staging directory, which differs from one disk to the next.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VENDOR "the kiv authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(KIV_PACKAGE_NAME "kiv-${PROJECT_VERSION}-windows-${KIV_PACKAGE_ARCH}")
set(CPACK_PACKAGE_FILE_NAME ${KIV_PACKAGE_NAME})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kiv)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
# The archive unpacks into one directory of its own name.
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)

# The package test: run after the package step (the windows-release
# workflow does), by ctest in this build.
enable_testing()
add_test(NAME Package.Contents
  COMMAND ${CMAKE_COMMAND} -DARCHIVE=${PROJECT_BINARY_DIR}/package/${KIV_PACKAGE_NAME}.zip
          -DTOP=${KIV_PACKAGE_NAME} -DBUILT=$<TARGET_FILE_DIR:kiv-forward> -DMANAGER=${KIV_PACKED_MANAGER}
          -DWORK=${PROJECT_BINARY_DIR}/package-check -P ${CMAKE_CURRENT_LIST_DIR}/check_package.cmake)
