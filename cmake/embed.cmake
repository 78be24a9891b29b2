# The embedded trees: every file under assets/ compiled into tw_embed_data.
# The glob re-runs at build time, so adding or removing an asset regenerates
# the index; changed file contents re-assemble through the depfile-free
# dependency list below.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(GLOB_RECURSE TW_ASSET_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false ${PROJECT_SOURCE_DIR}/assets/*)
set(TW_EMBED_S ${PROJECT_BINARY_DIR}/generated/embed_blob.S)
set(TW_EMBED_CPP ${PROJECT_BINARY_DIR}/generated/embed_index.cpp)
add_custom_command(
  OUTPUT ${TW_EMBED_S} ${TW_EMBED_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/embed.py
          ${PROJECT_SOURCE_DIR}/assets ${TW_EMBED_S} ${TW_EMBED_CPP}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/embed.py ${TW_ASSET_FILES}
  COMMENT "Embedding assets"
  VERBATIM)
set_source_files_properties(${TW_EMBED_S} PROPERTIES OBJECT_DEPENDS "${TW_ASSET_FILES}")
add_library(tw_embed_data STATIC ${TW_EMBED_S} ${TW_EMBED_CPP})
target_include_directories(tw_embed_data PRIVATE ${PROJECT_SOURCE_DIR}/src)
