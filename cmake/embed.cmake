# embed_files(OUTPUT file NAMESPACE ns FILES f... SYMBOLS s...)
# Writes a C++ source that defines, for each file, a std::string_view named by
# its symbol in the namespace; it is regenerated whenever a file changes.
function(embed_files)
  cmake_parse_arguments(E "" "OUTPUT;NAMESPACE" "FILES;SYMBOLS" ${ARGN})
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${E_OUTPUT} -DNAMESPACE=${E_NAMESPACE}
            "-DFILES=${E_FILES}" "-DSYMBOLS=${E_SYMBOLS}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${E_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    VERBATIM)
endfunction()
