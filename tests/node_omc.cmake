# Node tests of the OMC hook scripts (run.cjs and every hook module).
# The files are listed explicitly: how `node --test` expands a directory
# argument differs between Node releases.
find_program(TW_NODE_EXECUTABLE node)
file(GLOB omc_node_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/assets/omc/scripts/qa-tests/*.test.cjs)
if(TW_NODE_EXECUTABLE AND omc_node_tests)
  add_test(NAME omc_hooks_node COMMAND ${TW_NODE_EXECUTABLE} --test ${omc_node_tests})
  # The tests create their fixtures under the system temp directory only.
  set_tests_properties(omc_hooks_node PROPERTIES TIMEOUT 300)
else()
  message(STATUS "node not found: OMC hook tests are not registered")
endif()
