# The whole application end to end: the probe build of the program on Xvfb with gnome-keyring
# and a private session bus (with_keyring.sh), the desktop's peers, a private sound server, a
# replayed motion trace and the service double. It runs for about a quarter of an hour (longer
# in the sanitizer builds, whose slowdown factor stretches its waits and its time limit).
add_executable(app_e2e ${CMAKE_CURRENT_LIST_DIR}/app_e2e.cpp)
target_link_libraries(app_e2e PRIVATE kestrova_test_support GTest::gtest_main)
target_compile_options(app_e2e PRIVATE ${KESTROVA_WARNINGS})
add_dependencies(app_e2e kestrova-probe)
kestrova_desktop_test(app.e2e app_e2e)
math(EXPR app_e2e_timeout "2700 * ${KESTROVA_TEST_SLOWDOWN}")
set_tests_properties(app.e2e PROPERTIES LABELS "app;e2e" TIMEOUT ${app_e2e_timeout})
