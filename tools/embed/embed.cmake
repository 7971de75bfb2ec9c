# korvane_embed_assets(<target> <folder> [OVERLAY <folder>] [FUNCTION <qualified name>]
#                      [EXCLUDE <relative path>...])
# Makes the static library <target> holding every file under <folder> compressed, with the
# script hashes computed at build time. The files of the OVERLAY folder are added, each
# replacing the file at the same path. The library defines
#   const korvane::shell::EmbeddedAssets& <FUNCTION>();
# (korvane::hub::embedded_frontend by default, declared in context/embedded_frontend.h); link
# exactly one library that defines a given function into a program.
include_guard(GLOBAL)

if(NOT TARGET korvane-embed)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${PROJECT_BINARY_DIR}/tools/embed)
endif()

function(korvane_embed_assets target folder)
  cmake_parse_arguments(ARG "" "FUNCTION;OVERLAY" "EXCLUDE" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  set(args)
  set(files)
  foreach(dir IN ITEMS "${folder}" "${ARG_OVERLAY}")
    if(dir STREQUAL "")
      continue()
    endif()
    get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
    list(APPEND files ${found})
    list(APPEND args --folder "${dir}")
  endforeach()
  list(APPEND args --output "${out}")
  if(ARG_FUNCTION)
    list(APPEND args --function "${ARG_FUNCTION}")
  endif()
  foreach(rel IN LISTS ARG_EXCLUDE)
    list(APPEND args --exclude "${rel}")
  endforeach()
  add_custom_command(OUTPUT "${out}"
    COMMAND korvane-embed ${args}
    DEPENDS korvane-embed ${files}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_link_libraries(${target} PUBLIC korvane_shell_runtime)
endfunction()
