# The whole application end to end: the probe build of the program on Xvfb with gnome-keyring
# and a private session bus (with_keyring.sh), the desktop's peers, a private sound server, a
# replayed motion trace and the service double. It runs for about a quarter of an hour.
add_executable(app_e2e ${CMAKE_CURRENT_LIST_DIR}/app_e2e.cpp)
target_link_libraries(app_e2e PRIVATE kestrova_test_support GTest::gtest_main)
target_compile_options(app_e2e PRIVATE ${KESTROVA_WARNINGS})
add_dependencies(app_e2e kestrova-probe)
add_test(NAME app.e2e
  COMMAND ${PROJECT_SOURCE_DIR}/tests/platform/keychain/with_keyring.sh
    xvfb-run -a -e ${CMAKE_CURRENT_BINARY_DIR}/app_e2e.xvfb.log -s "-screen 0 1280x800x24"
    $<TARGET_FILE:app_e2e>)
set_tests_properties(app.e2e PROPERTIES LABELS "app;e2e" TIMEOUT 2700)
