# The catalogue table: the front matter of every embedded agent file and
# SKILL.md, decoded at build time by a host program linked from the tool's own
# readers, so that `list` and `info` parse no YAML at run time. Its input is
# the embedded blob itself: a changed asset relinks the generator, which then
# runs again (the output is rewritten only when it changes).
add_executable(tw_catalogue_gen ${PROJECT_SOURCE_DIR}/cmake/catalogue_gen.cpp)
target_link_libraries(tw_catalogue_gen PRIVATE tw_embed tw_agent tw_skill)
set(TW_CATALOGUE_CPP ${PROJECT_BINARY_DIR}/generated/catalogue_table.cpp)
add_custom_command(
  OUTPUT ${TW_CATALOGUE_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND tw_catalogue_gen ${TW_CATALOGUE_CPP}
  DEPENDS tw_catalogue_gen
  COMMENT "Decoding the catalogue's front matter"
  VERBATIM)
add_library(tw_catalogue_data STATIC ${TW_CATALOGUE_CPP})
target_include_directories(tw_catalogue_data PRIVATE ${PROJECT_SOURCE_DIR}/src)
