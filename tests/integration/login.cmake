# The credential text without a server; the credential file and the login dialog against nginx.

devtools_add_test(credentials_test LABEL unit
  SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/autorun/credentials_test.cpp
  LIBS autorun_core)

devtools_add_test(login_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_test.cpp
  LIBS autorun_core devtools_test_fixtures Qt6::Widgets Qt6::Network Qt6::Test
  QT_WARNINGS_FAIL)
