# The files of the test bundle (scripts/package-tests): every program of the
# Windows test build and the directories its tests read beside themselves
# (ZUL_TEST_BUNDLE_DATA), as paths relative to the build directory, one a
# line ("program PATH", "data PATH") in test-bundle-files.txt. Taken from the
# build, so that a program or a test added later is packed without a word.

# The programs and DLLs built by default in dir and below it.
function(zul_programs_below dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT excluded)
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    zul_programs_below(${subdirectory} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(zul_write_test_bundle_files)
  zul_programs_below(${PROJECT_SOURCE_DIR} programs)
  set(content "")
  foreach(target IN LISTS programs)
    string(APPEND content "program $<PATH:RELATIVE_PATH,$<TARGET_FILE:${target}>,${PROJECT_BINARY_DIR}>\n")
  endforeach()
  get_property(data GLOBAL PROPERTY ZUL_TEST_BUNDLE_DATA)
  list(REMOVE_DUPLICATES data)
  foreach(dir IN LISTS data)
    string(APPEND content "data ${dir}\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/test-bundle-files.txt CONTENT "${content}")
endfunction()
