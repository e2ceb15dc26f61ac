# The update end to end: two releases made by scripts/release (in a build folder of the test's
# own, update-e2e-release, which the first run builds whole), one of them installed in a folder
# of its own and started on Xvfb with gnome-keyring and a private session bus (with_keyring.sh),
# updating itself from the service double, through to its removal. It takes some minutes after
# that first build; one case waits a minute for a stalled download to be given up. The first
# build is the long part on a busy machine: 89 minutes with three other whole runs beside it.
add_executable(update_e2e ${CMAKE_CURRENT_LIST_DIR}/update_e2e.cpp)
target_link_libraries(update_e2e PRIVATE kestrova_test_support GTest::gtest_main)
target_compile_options(update_e2e PRIVATE ${KESTROVA_WARNINGS})
# Pairs the computer as the pairing screen does, for the cases that start paired.
target_compile_definitions(update_e2e PRIVATE KESTROVA_PAIR_DEVICE="$<TARGET_FILE:kestrova-pair-device>")
add_dependencies(update_e2e kestrova-pair-device)
kestrova_desktop_test(update.e2e update_e2e)
set_tests_properties(update.e2e PROPERTIES LABELS "release;e2e" TIMEOUT 9000)
