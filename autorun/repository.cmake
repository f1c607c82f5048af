# Catalogue documents, tool records, server selection, the repository client and the web proxy of
# the launcher's connections.
# Added to the launcher's core library by autorun/CMakeLists.txt.
target_sources(autorun_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalogue.h
  ${CMAKE_CURRENT_LIST_DIR}/devtool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devtool.h
  ${CMAKE_CURRENT_LIST_DIR}/network_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_proxy.h
  ${CMAKE_CURRENT_LIST_DIR}/repository_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repository_client.h
  ${CMAKE_CURRENT_LIST_DIR}/server_selection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_selection.h
)
