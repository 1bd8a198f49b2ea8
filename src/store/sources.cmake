# The store's sources, shared by the main build and the fuzz target.
set(LORVEX_STORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offset_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp)
# Added, with the compile definition LORVEX_FAULT_INJECTION, only to the
# store that the native tests and the fuzz target link.
set(LORVEX_STORE_FAULT_INJECTION_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fault_injection.cpp)
