# Script mode: cmake -DBINARY=... -DSOURCE_DIR=... -DOBJCOPY=... -P write_elf_sections.cmake
# Optional -DVERSION=, -DBRANCH=, -DTIMESTAMP= override what git and the clock say.
if(NOT DEFINED VERSION)
  execute_process(COMMAND git describe --tags --always --dirty
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE VERSION
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR VERSION STREQUAL "")
    set(VERSION "unknown")
  endif()
endif()
if(NOT DEFINED BRANCH)
  execute_process(COMMAND git symbolic-ref HEAD --short
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE BRANCH
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(BRANCH "")
  endif()
endif()
if(NOT DEFINED TIMESTAMP)
  string(TIMESTAMP TIMESTAMP "%s" UTC)
endif()

get_filename_component(dir ${BINARY} DIRECTORY)
get_filename_component(name ${BINARY} NAME)
set(work ${dir}/.${name}.sections)
file(MAKE_DIRECTORY ${work})
set(args)
foreach(section version branch timestamp)
  string(TOUPPER ${section} var)
  file(WRITE ${work}/${section} "${${var}}")
  # objcopy refuses to add a section that is already there, so replace it
  list(APPEND args --remove-section=.${section}
                   --add-section .${section}=${work}/${section})
endforeach()
execute_process(COMMAND ${OBJCOPY} ${args} ${BINARY} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy could not write the version sections into ${BINARY}: ${err}")
endif()
