# Host application core: the command dispatcher, the data-directory and flag
# file commands, the child-process facility and the Tor child.
find_package(Threads REQUIRED)

add_library(zelvor_app_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instance_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tor.cpp)
target_include_directories(zelvor_app_core PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}/include
  ${CMAKE_CURRENT_LIST_DIR}/../shell/include)
target_link_libraries(zelvor_app_core PUBLIC
  zelvor_common zelvor_store zelvor_vault nlohmann_json::nlohmann_json Threads::Threads)
target_compile_features(zelvor_app_core PUBLIC cxx_std_20)
set_target_properties(zelvor_app_core PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests ${CMAKE_CURRENT_BINARY_DIR}/app-tests)
