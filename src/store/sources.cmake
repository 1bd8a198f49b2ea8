# The store's sources, shared by the main build and the fuzz target.
set(LORVEX_STORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/allocation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offset_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paging.cpp)
