include(GoogleTest)

# devtools_add_test(<name> LABEL <unit|gui|integration> SOURCES <files...> LIBS <targets...>
#                   [ENV <VAR=value...>] [QT_WARNINGS_FAIL])
# One test executable per unit; its environment is set here, not in CI scripts.
function(devtools_add_test name)
  cmake_parse_arguments(arg "QT_WARNINGS_FAIL" "LABEL" "SOURCES;LIBS;ENV" ${ARGN})
  if(arg_QT_WARNINGS_FAIL)
    list(APPEND arg_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/qt_warnings_fail.cpp)
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    DEVTOOLS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DEVTOOLS_BINARY_DIR="${PROJECT_BINARY_DIR}"
    DEVTOOLS_TEST_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}/${name}.work")
  set(home ${CMAKE_CURRENT_BINARY_DIR}/${name}.home)
  file(MAKE_DIRECTORY ${home})
  if(arg_QT_WARNINGS_FAIL)
    # Where every Qt warning fails the test, Qt's own note about a missing runtime folder must not
    # come: the test gets one of its own, private as Qt asks.
    file(MAKE_DIRECTORY ${home}/runtime)
    file(CHMOD ${home}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    list(APPEND arg_ENV XDG_RUNTIME_DIR=${home}/runtime)
  endif()
  # The launcher honours the proxy variables; tests name their proxies themselves, and a proxy of
  # the machine that runs them must not carry their loopback traffic.
  set(env
    -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY -u DEVTOOLS_PROXY
    HOME=${home} XDG_CONFIG_HOME=${home}/.config LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen
    SDL_AUDIODRIVER=dummy ASAN_OPTIONS=detect_leaks=0 DEVTOOLS_SETTINGS=${home}/settings.toml ${arg_ENV})
  # The environment travels through `env` as the test's launcher: gtest_discover_tests loses the
  # separators of a list-valued ENVIRONMENT property.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "env;${env}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      LABELS ${arg_LABEL}
      TIMEOUT 300)
endfunction()
