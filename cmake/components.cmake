# tw_component(<name> [TEST_TIMEOUT <seconds>] DEPS <targets...>)
# Builds src/<name>/*.cpp and the .cpp files of its sub-folders (less
# *_test.cpp) into the static library tw_<name> and, when test files exist,
# the test program tw_<name>_test run by CTest (each test under the time
# limit TEST_TIMEOUT, 120 s when not given).
# A component directory that does not exist yet is skipped.
function(tw_component name)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${name})
  if(NOT EXISTS ${dir})
    add_library(tw_${name} INTERFACE)
    target_link_libraries(tw_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  # Sub-folders of a component belong to it (src/<name>/<group>/*.cpp).
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.S)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(srcs ${all})
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(tw_${name} STATIC ${srcs})
    target_include_directories(tw_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(tw_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(tw_${name} INTERFACE)
    target_include_directories(tw_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tw_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests AND BUILD_TESTING)
    add_executable(tw_${name}_test ${tests})
    target_link_libraries(tw_${name}_test PRIVATE tw_${name} tw_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    # Every test case has a time limit: the project's unless the component names one.
    set(timeout ${TW_UNIT_TEST_TIMEOUT})
    if(ARG_TEST_TIMEOUT)
      set(timeout ${ARG_TEST_TIMEOUT})
    endif()
    gtest_discover_tests(tw_${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "TARNWICK_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT ${timeout})
  endif()
endfunction()
