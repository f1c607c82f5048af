# Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature on (BIND_NOW
# is not among the defaults): stack protector, _FORTIFY_SOURCE, format checks, RELRO and BIND_NOW.
# The build type keeps deciding optimisation and debug information. _FORTIFY_SOURCE does nothing
# without optimisation (glibc warns instead), so a Debug build goes without it.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags not found (package dpkg-dev): building without Debian's hardening flags")
  return()
endif()

function(devtools_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^(-g.*|-O.*|-ffile-prefix-map=.*|-fdebug-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

devtools_buildflags(CPPFLAGS cppflags)
devtools_buildflags(CFLAGS cflags)
devtools_buildflags(CXXFLAGS cxxflags)
devtools_buildflags(LDFLAGS ldflags)

foreach(flag IN LISTS cppflags)
  if(flag MATCHES "^-D(_FORTIFY_SOURCE=.*)$")
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:${CMAKE_MATCH_1}>)
  else()
    add_compile_options(${flag})
  endif()
endforeach()
foreach(flag IN LISTS cflags)
  add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
endforeach()
foreach(flag IN LISTS cxxflags)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
add_link_options(${ldflags})
message(STATUS "Hardening flags from dpkg-buildflags: ${cppflags} ${cxxflags} ${ldflags}")
