# The package of the release: kiv-<version>-windows-x64.zip from the install
# rules below through CPack's ZIP generator. Two builds of one commit give
# the same archive: its members come sorted, and every file gets the
# release's time (KIV_SOURCE_DATE_EPOCH, cmake/release.cmake) instead of the
# time it was built. The ZIP entries' DOS times are local times:
# scripts/package packs with TZ=UTC.
install(TARGETS kiv-forward kiv-forward-gui kiv-tools RUNTIME DESTINATION . COMPONENT kiv)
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
set(KIV_PACKAGE_NAME "kiv-${PROJECT_VERSION}-windows-x64")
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
          -DTOP=${KIV_PACKAGE_NAME} -DBUILT=$<TARGET_FILE_DIR:kiv-forward>
          -DWORK=${PROJECT_BINARY_DIR}/package-check -P ${CMAKE_CURRENT_LIST_DIR}/check_package.cmake)
