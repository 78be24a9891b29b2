# The embedded trees: every file under assets/ compiled into tw_embed_data.
# The glob re-runs at build time, so adding or removing an asset regenerates
# the index; changed file contents re-assemble through the dependency list.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(GLOB_RECURSE TW_ASSET_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false ${PROJECT_SOURCE_DIR}/assets/*)
# The list of asset paths, rewritten only when it changes, so that removing an
# asset (which leaves every remaining dependency older) still regenerates.
string(REPLACE ";" "\n" TW_ASSET_LIST "${TW_ASSET_FILES}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/asset_list.txt CONTENT "${TW_ASSET_LIST}\n" @ONLY)
set(TW_EMBED_S ${PROJECT_BINARY_DIR}/generated/embed_blob.S)
set(TW_EMBED_CPP ${PROJECT_BINARY_DIR}/generated/embed_index.cpp)
add_custom_command(
  OUTPUT ${TW_EMBED_S} ${TW_EMBED_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/embed.py
          ${PROJECT_SOURCE_DIR}/assets ${TW_EMBED_S} ${TW_EMBED_CPP}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/embed.py ${PROJECT_BINARY_DIR}/generated/asset_list.txt ${TW_ASSET_FILES}
  COMMENT "Embedding assets"
  VERBATIM)
set_source_files_properties(${TW_EMBED_S} PROPERTIES OBJECT_DEPENDS "${TW_ASSET_FILES}")
add_library(tw_embed_data STATIC ${TW_EMBED_S} ${TW_EMBED_CPP})
target_include_directories(tw_embed_data PRIVATE ${PROJECT_SOURCE_DIR}/src)
