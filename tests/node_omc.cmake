# Node tests of the OMC hook scripts (run.cjs and every hook module).
# The files are listed explicitly: how `node --test` expands a directory
# argument differs between Node releases.
# TW_NODE is looked up once, in tests/CMakeLists.txt.
file(GLOB omc_node_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/assets/omc/scripts/qa-tests/*.test.cjs)
if(NOT omc_node_tests)
  message(FATAL_ERROR "no OMC hook tests under assets/omc/scripts/qa-tests")
endif()
add_test(NAME omc_hooks_node COMMAND ${TW_NODE} --test ${omc_node_tests})
# The tests create their fixtures under the system temp directory only.
set_tests_properties(omc_hooks_node PROPERTIES TIMEOUT 300)

# Structure check of every embedded skill (front matter, trigger and
# workflow sections, template leftovers, contract and suites for skills
# with scripts), with the checker the writing-skills skill ships.
find_program(TW_PYTHON3_EXECUTABLE python3 REQUIRED)
file(GLOB _embedded_skill_candidates LIST_DIRECTORIES true
     ${PROJECT_SOURCE_DIR}/assets/superpowers/*
     ${PROJECT_SOURCE_DIR}/assets/omc/skills/*)
set(embedded_skill_dirs "")
foreach(_candidate IN LISTS _embedded_skill_candidates)
  if(IS_DIRECTORY ${_candidate})
    list(APPEND embedded_skill_dirs ${_candidate})
  endif()
endforeach()
if(TW_PYTHON3_EXECUTABLE AND embedded_skill_dirs)
  add_test(NAME embedded_skills_structure
           COMMAND ${TW_PYTHON3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/assets/superpowers/writing-skills/check_skill.py
                   ${embedded_skill_dirs})
  set_tests_properties(embedded_skills_structure PROPERTIES TIMEOUT 120)
endif()
