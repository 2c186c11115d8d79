# Tests of the vault; files only under build/ and the system's temp folder.
find_package(ZLIB REQUIRED)

add_executable(zelvor_vault_tests
  ${CMAKE_CURRENT_LIST_DIR}/lz4_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/age_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_wire_test.cpp)
target_link_libraries(zelvor_vault_tests PRIVATE zelvor_vault GTest::gtest_main
  PkgConfig::SODIUM PkgConfig::ARGON2 OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
target_compile_definitions(zelvor_vault_tests PRIVATE
  VAULT_FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}/fixtures")

# Record answers leave no copy in freed memory (replaces the allocator).
add_executable(zelvor_vault_wipe_tests ${CMAKE_CURRENT_LIST_DIR}/wipe_test.cpp)
target_link_libraries(zelvor_vault_wipe_tests PRIVATE zelvor_vault GTest::gtest_main PkgConfig::SODIUM)
gtest_discover_tests(zelvor_vault_wipe_tests DISCOVERY_TIMEOUT 60)

# Opens a vault file for the GUI tests (prints its records as JSON).
add_executable(zelvor_vault_read ${CMAKE_CURRENT_LIST_DIR}/vault_read.cpp)
target_link_libraries(zelvor_vault_read PRIVATE zelvor_vault PkgConfig::ARGON2 PkgConfig::SODIUM)

# Writes the committed fixture anew (by hand only: the fixture must stay).
add_executable(zelvor_vault_make_fixture ${CMAKE_CURRENT_LIST_DIR}/make_fixture.cpp)
target_link_libraries(zelvor_vault_make_fixture PRIVATE zelvor_vault PkgConfig::SODIUM)

# The age project's published test vectors, fetched from the npm registry at
# test time into the dependency cache (never committed).
if(ZELVOR_DEPS)
  set(ZELVOR_AGE_VECTORS "${ZELVOR_DEPS}/cctv-age-0.2.0")
else()
  set(ZELVOR_AGE_VECTORS "${CMAKE_BINARY_DIR}/cctv-age-0.2.0")
endif()
add_test(NAME vault_fetch_age_vectors
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fetch-age-vectors.sh ${ZELVOR_AGE_VECTORS})
set_tests_properties(vault_fetch_age_vectors PROPERTIES FIXTURES_SETUP vault_age_vectors)

gtest_discover_tests(zelvor_vault_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES
    ENVIRONMENT "ZELVOR_AGE_VECTORS=${ZELVOR_AGE_VECTORS}/testdata"
    FIXTURES_REQUIRED vault_age_vectors
    TIMEOUT 600)
