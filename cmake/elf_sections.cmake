# Writes the sections .version, .branch and .timestamp into an executable after every link,
# as exact text (no NUL, no newline), so that the tool version functions read real data.
# By default the values come from git and the clock; VERSION, BRANCH and TIMESTAMP fix them
# (test helpers use that to carry known values).
function(devtools_add_version_sections target)
  cmake_parse_arguments(arg "" "VERSION;BRANCH;TIMESTAMP" "" ${ARGN})
  set(overrides)
  foreach(var VERSION BRANCH TIMESTAMP)
    if(DEFINED arg_${var})
      list(APPEND overrides "-D${var}=${arg_${var}}")
    endif()
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -DBINARY=$<TARGET_FILE:${target}>
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DOBJCOPY=${CMAKE_OBJCOPY}
      ${overrides}
      -P ${PROJECT_SOURCE_DIR}/cmake/write_elf_sections.cmake
    VERBATIM)
endfunction()
