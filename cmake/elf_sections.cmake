# Writes the sections .version, .branch and .timestamp into an executable after every link,
# as exact text (no NUL, no newline), so that the tool version functions read real data.
function(devtools_add_version_sections target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -DBINARY=$<TARGET_FILE:${target}>
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DOBJCOPY=${CMAKE_OBJCOPY}
      -P ${PROJECT_SOURCE_DIR}/cmake/write_elf_sections.cmake
    VERBATIM)
endfunction()
