# Command permission grants (library zelvor_grants) and their tests.
# Included from the config component's build file.

add_library(zelvor_grants STATIC ${CMAKE_CURRENT_LIST_DIR}/grants.cpp)
target_include_directories(zelvor_grants PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_compile_features(zelvor_grants PUBLIC cxx_std_20)
target_link_libraries(zelvor_grants PUBLIC nlohmann_json::nlohmann_json)
set_target_properties(zelvor_grants PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_executable(zelvor_grants_tests ${CMAKE_CURRENT_LIST_DIR}/tests/grants_test.cpp)
target_link_libraries(zelvor_grants_tests PRIVATE zelvor_grants GTest::gtest_main)
gtest_discover_tests(zelvor_grants_tests)
