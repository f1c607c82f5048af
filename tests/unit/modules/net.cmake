# tests of the network helpers and small utilities
set(net_test_dir ${CMAKE_CURRENT_LIST_DIR})

devtools_add_test(net_utils_verify_cert_test LABEL unit
  SOURCES ${net_test_dir}/net_utils_verify_cert_test.cpp
  LIBS modules_net modules_core modules_defines devtools_test_fixtures)

devtools_add_test(net_utils_test LABEL unit
  SOURCES ${net_test_dir}/net_utils_test.cpp
  LIBS modules_net modules_core modules_defines devtools_test_fixtures)

devtools_add_test(small_utils_test LABEL unit
  SOURCES ${net_test_dir}/small_utils_test.cpp
  LIBS modules_net modules_core modules_defines devtools_test_fixtures)

devtools_add_test(mail_test LABEL unit
  SOURCES ${net_test_dir}/mail_test.cpp
  LIBS modules_net modules_core modules_defines devtools_test_fixtures)

devtools_add_test(sound_test LABEL unit
  SOURCES ${net_test_dir}/sound_test.cpp
  LIBS modules_net modules_core modules_defines devtools_test_fixtures)

# the certificate check through tinyproxy and microsocks (scripts/setup installs both)
devtools_add_test(net_utils_proxy_test LABEL unit
  SOURCES ${net_test_dir}/net_utils_proxy_test.cpp
  LIBS modules_net modules_core modules_defines devtools_test_fixtures)
