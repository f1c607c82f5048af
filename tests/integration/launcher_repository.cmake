# The launcher's repository side: catalogue documents, tool records, server selection and the
# repository client. The unit test needs no server; the integration test runs against nginx.

devtools_add_test(catalogue_test LABEL unit
  SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/autorun/catalogue_test.cpp
  LIBS autorun_core)

# QT_WARNINGS_FAIL: a warning of Qt itself (a client torn down after the application object, a
# connection to a deleted object) ends the test as a failure.
devtools_add_test(launcher_repository_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_repository_test.cpp
  LIBS autorun_core devtools_test_fixtures Qt6::Widgets Qt6::Network
  QT_WARNINGS_FAIL)

# The refresh cycle and the grid against two repository servers behind relays on loopback.
# Quits in the middle of a refresh are also tried on launcher processes.
devtools_add_test(refresh_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/refresh_test.cpp
  LIBS autorun_core devtools_test_fixtures Qt6::Widgets Qt6::Network Qt6::Test
  QT_WARNINGS_FAIL)
target_compile_definitions(refresh_test PRIVATE AUTORUN_BINARY="$<TARGET_FILE:autorun_under_test>")
add_dependencies(refresh_test autorun_under_test)
