# The Debian packages' version and changelog, from git: every commit gives a newer version, so a
# newer build upgrades an installed one (dpkg and apt compare versions, not build times).
# The version is <base>+<commits>.g<hash>: <base> is the number of the last tag v<number> (else
# the top entry of the changelog), <commits> the commit count of the whole history, which only
# grows along a branch, and so orders two builds whatever tags lie between them. A checkout
# without git builds as <base>. DEVTOOLS_PACKAGE_VERSION, when set, is taken as it is.
#
# Script mode prints the version, and with OUTPUT_GZ writes the compressed changelog:
#   cmake -DSOURCE_DIR=... -DCHANGELOG=... [-DOUTPUT_GZ=...] -P package_version.cmake

function(devtools_changelog_top changelog out)
  file(STRINGS ${changelog} first LIMIT_COUNT 1)
  if(NOT first MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\)")
    message(FATAL_ERROR "${changelog}: the first line names no version: ${first}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

function(devtools_git source_dir out)
  execute_process(COMMAND git ${ARGN} WORKING_DIRECTORY ${source_dir}
    OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    set(${out} "${text}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# devtools_package_version(SOURCE_DIR CHANGELOG OUT [OUT_DATE]): OUT_DATE gets the commit's date
# in the changelog's form (empty without git).
function(devtools_package_version source_dir changelog out)
  devtools_changelog_top(${changelog} base)
  set(date "")
  if(DEFINED DEVTOOLS_PACKAGE_VERSION AND NOT DEVTOOLS_PACKAGE_VERSION STREQUAL "")
    set(version ${DEVTOOLS_PACKAGE_VERSION})
  else()
    set(version ${base})
    devtools_git(${source_dir} count rev-list --count HEAD)
    devtools_git(${source_dir} hash rev-parse --short=7 HEAD)
    if(count MATCHES "^[0-9]+$" AND hash MATCHES "^[0-9a-f]+$")
      devtools_git(${source_dir} tag describe --tags --abbrev=0 --match "v[0-9]*")
      if(tag MATCHES "^v([0-9][0-9.]*)$")
        set(base ${CMAKE_MATCH_1})
      endif()
      set(version "${base}+${count}.g${hash}")
    endif()
  endif()
  devtools_git(${source_dir} epoch log -1 --format=%ct)
  if(epoch MATCHES "^[0-9]+$")
    set(saved "$ENV{SOURCE_DATE_EPOCH}")
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  endif()
  set(${out} ${version} PARENT_SCOPE)
  if(ARGC GREATER 3)
    set(${ARGV3} "${date}" PARENT_SCOPE)
  endif()
endfunction()

# The changelog with an entry for this build on top (none when the version is the changelog's
# own), compressed as Debian wants it (gzip -9, no name or time stamp inside). Written only when
# it changed, so that an unchanged build installs nothing new.
function(devtools_write_changelog changelog version date output_gz)
  devtools_changelog_top(${changelog} top)
  file(READ ${changelog} text)
  if(NOT version STREQUAL top)
    file(STRINGS ${changelog} signatures REGEX "^ -- ")
    list(GET signatures 0 signature)
    string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" maintainer "${signature}")
    if(date STREQUAL "")
      string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    endif()
    string(REGEX MATCH "^[a-z0-9.+-]+" source "${text}")
    set(text "${source} (${version}) unstable; urgency=medium\n\n  * Build ${version} from the development history.\n\n -- ${maintainer}  ${date}\n\n${text}")
  endif()
  set(plain ${output_gz}.txt)
  file(WRITE ${plain} "${text}")
  execute_process(COMMAND gzip -9nc ${plain} OUTPUT_FILE ${output_gz}.new RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${plain}")
  endif()
  file(COPY_FILE ${output_gz}.new ${output_gz} ONLY_IF_DIFFERENT)
  file(REMOVE ${output_gz}.new ${plain})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  devtools_package_version(${SOURCE_DIR} ${CHANGELOG} version date)
  if(DEFINED OUTPUT_GZ)
    devtools_write_changelog(${CHANGELOG} ${version} "${date}" ${OUTPUT_GZ})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${version})
endif()
