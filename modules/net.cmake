# Network interface helpers and the small utilities (mail, sound, ...).
add_library(modules_net OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/net_utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/small_utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_reporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sound.cpp
)
target_link_libraries(modules_net PUBLIC modules_core modules_defines OpenSSL::SSL OpenSSL::Crypto
  PkgConfig::SDL2_MIXER)
