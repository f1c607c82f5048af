# Network interface helpers and the small utilities (mail, sound, ...).
add_library(modules_net OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/net_utils.cpp
)
target_link_libraries(modules_net PUBLIC modules_core OpenSSL::SSL OpenSSL::Crypto PkgConfig::SDL2_MIXER)
