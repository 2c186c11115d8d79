# The program `zelvor` (main window, start-up, setup step) and the Tor
# program beside it as `tor`.

# The setup step against a recording application (no display needed).
add_executable(zelvor_setup_tests
  ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup.test.cpp)
target_include_directories(zelvor_setup_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(zelvor_setup_tests PRIVATE
  zelvor_shell zelvor_config zelvor_app_core zelvor_vault GTest::gtest_main)
gtest_discover_tests(zelvor_setup_tests)

add_executable(zelvor
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup.cpp)
target_include_directories(zelvor PRIVATE ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(zelvor PRIVATE
  zelvor_shell_gtk zelvor_frontend_table zelvor_config zelvor_app_core zelvor_vault)
set_target_properties(zelvor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Tor beside the executable, found by the sidecar name "tor".
find_program(ZELVOR_TOR_PROGRAM tor PATHS /usr/bin /usr/sbin NO_DEFAULT_PATH)
if(ZELVOR_TOR_PROGRAM)
  add_custom_command(TARGET zelvor POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZELVOR_TOR_PROGRAM} $<TARGET_FILE_DIR:zelvor>/tor
    VERBATIM)
else()
  message(WARNING "No tor program found (Debian package tor); the program starts without Tor")
endif()

# The program in its webview under a virtual display (label "gui").
find_program(ZELVOR_NODE node)
find_program(ZELVOR_WEBDRIVER WebKitWebDriver)
if(ZELVOR_NODE AND ZELVOR_WEBDRIVER)
  add_test(NAME gui_program
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../tests/gui/run.sh $<TARGET_FILE:zelvor>)
  set_tests_properties(gui_program PROPERTIES LABELS gui RUN_SERIAL TRUE TIMEOUT 3000)
else()
  message(FATAL_ERROR "node or WebKitWebDriver missing (scripts/bootstrap.sh installs them): the GUI tests cannot run")
endif()
