# The shell end to end: the probe build of the program on Xvfb, with gnome-keyring and a
# private session bus (with_keyring.sh), the desktop's peers on it and the service double.
pkg_check_modules(E2E_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
kestrova_export_nothing(PkgConfig::E2E_GTK)
# Pairs the computer through the engine's own code before a paired start.
add_executable(kestrova-pair-device ${CMAKE_CURRENT_LIST_DIR}/pair_device.cpp)
target_link_libraries(kestrova-pair-device PRIVATE kestrova_app ${kestrova_platform_libs})
target_compile_options(kestrova-pair-device PRIVATE ${KESTROVA_WARNINGS})
add_executable(shell_e2e ${CMAKE_CURRENT_LIST_DIR}/shell_e2e.cpp)
target_link_libraries(shell_e2e PRIVATE kestrova_test_support kestrova_shell PkgConfig::E2E_GTK GTest::gtest_main)
target_compile_options(shell_e2e PRIVATE ${KESTROVA_WARNINGS})
target_compile_definitions(shell_e2e PRIVATE KESTROVA_PROBE_BUNDLE="${KESTROVA_PROBE_BUNDLE}"
  KESTROVA_PAIR_DEVICE="$<TARGET_FILE:kestrova-pair-device>")
add_dependencies(shell_e2e kestrova-probe kestrova-pair-device)
kestrova_desktop_test(shell.e2e shell_e2e)
# Both shell runs stretch their waits for the program by the sanitizer builds' slowdown factor
# (support/slowdown.hpp), and their time limits with them. The shell's run starts the program
# four times, each start about two minutes with the machine loaded eight times over (six and a
# half minutes in all); the captcha run starts it twice.
math(EXPR shell_e2e_timeout "900 * ${KESTROVA_TEST_SLOWDOWN}")
math(EXPR captcha_e2e_timeout "600 * ${KESTROVA_TEST_SLOWDOWN}")
# The test process opens the display itself without GTK's accessibility bridge, as the
# program's copies do: the bridge leaks two strings when the accessibility bus is slow to answer.
set_tests_properties(shell.e2e PROPERTIES LABELS shell TIMEOUT ${shell_e2e_timeout} ENVIRONMENT NO_AT_BRIDGE=1)

# The shell's unit tests (tests/shell/*_test.cpp) run its modules without a display; a
# compositor of their own (libwayland-server) tells the backend choice what it offers.
pkg_check_modules(TEST_WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
target_link_libraries(shell_tests PRIVATE kestrova_shell PkgConfig::TEST_WAYLAND_SERVER)

# The captcha window end to end, in the same surroundings as the shell's run.
add_executable(captcha_e2e ${CMAKE_CURRENT_LIST_DIR}/captcha_e2e.cpp)
target_link_libraries(captcha_e2e PRIVATE kestrova_test_support GTest::gtest_main)
target_compile_options(captcha_e2e PRIVATE ${KESTROVA_WARNINGS})
target_compile_definitions(captcha_e2e PRIVATE KESTROVA_PROBE_BUNDLE="${KESTROVA_PROBE_BUNDLE}")
add_dependencies(captcha_e2e kestrova-probe)
kestrova_desktop_test(captcha.e2e captcha_e2e)
set_tests_properties(captcha.e2e PROPERTIES LABELS shell TIMEOUT ${captcha_e2e_timeout})

# A whole desktop session's run, stretched as its waits are in the sanitizer builds.
math(EXPR desktop_e2e_timeout "900 * ${KESTROVA_TEST_SLOWDOWN}")

# The program on real desktops, one end-to-end entry each: the test brings the desktop up on
# its own virtual display and session bus (with_keyring.sh) and drives it as a person would.
foreach(desktop xfce gnome kde)
  add_executable(${desktop}_e2e ${CMAKE_CURRENT_LIST_DIR}/${desktop}_e2e.cpp ${CMAKE_CURRENT_LIST_DIR}/desktop_run.cpp)
  # The shell's library for its constants: the times the tray item keeps.
  target_link_libraries(${desktop}_e2e PRIVATE kestrova_test_support kestrova_shell GTest::gtest_main)
  target_compile_options(${desktop}_e2e PRIVATE ${KESTROVA_WARNINGS})
  target_compile_definitions(${desktop}_e2e PRIVATE KESTROVA_PAIR_DEVICE="$<TARGET_FILE:kestrova-pair-device>")
  add_dependencies(${desktop}_e2e kestrova-probe kestrova-pair-device)
  kestrova_desktop_test(desktop.${desktop} ${desktop}_e2e)
  # A whole desktop session with a software-rendered compositor is heavy: it runs alone.
  set_tests_properties(desktop.${desktop} PROPERTIES LABELS "shell;e2e" TIMEOUT ${desktop_e2e_timeout} RUN_SERIAL TRUE)
endforeach()

# The tests' pointer for Wayland compositors whose seat has none (sway headless): the virtual
# pointer protocol's client code, made by wayland-scanner from the protocol's description.
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
pkg_check_modules(E2E_WAYLAND REQUIRED IMPORTED_TARGET wayland-client)
set(virtual_pointer_xml ${CMAKE_CURRENT_LIST_DIR}/wayland/wlr-virtual-pointer-unstable-v1.xml)
set(virtual_pointer_generated ${CMAKE_CURRENT_BINARY_DIR}/wayland)
add_custom_command(
  OUTPUT ${virtual_pointer_generated}/wlr-virtual-pointer-unstable-v1-client-protocol.h
    ${virtual_pointer_generated}/wlr-virtual-pointer-unstable-v1-protocol.c
  COMMAND ${CMAKE_COMMAND} -E make_directory ${virtual_pointer_generated}
  COMMAND ${WAYLAND_SCANNER} client-header ${virtual_pointer_xml}
    ${virtual_pointer_generated}/wlr-virtual-pointer-unstable-v1-client-protocol.h
  COMMAND ${WAYLAND_SCANNER} private-code ${virtual_pointer_xml}
    ${virtual_pointer_generated}/wlr-virtual-pointer-unstable-v1-protocol.c
  DEPENDS ${virtual_pointer_xml})
add_executable(kestrova-virtual-pointer ${CMAKE_CURRENT_LIST_DIR}/virtual_pointer.cpp
  ${virtual_pointer_generated}/wlr-virtual-pointer-unstable-v1-protocol.c)
target_include_directories(kestrova-virtual-pointer PRIVATE ${virtual_pointer_generated})
target_link_libraries(kestrova-virtual-pointer PRIVATE PkgConfig::E2E_WAYLAND)
target_compile_options(kestrova-virtual-pointer PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KESTROVA_WARNINGS}>)

# The program on sway, with Xwayland and without: the test brings the whole session up itself,
# as an unprivileged user with a bus and folders of its own (support/sway_session.hpp), so it
# needs no virtual display and no keyring of the test's.
add_executable(sway_e2e ${CMAKE_CURRENT_LIST_DIR}/sway_e2e.cpp ${CMAKE_CURRENT_LIST_DIR}/desktop_run.cpp)
target_link_libraries(sway_e2e PRIVATE kestrova_test_support GTest::gtest_main)
target_compile_options(sway_e2e PRIVATE ${KESTROVA_WARNINGS})
target_compile_definitions(sway_e2e PRIVATE KESTROVA_PAIR_DEVICE="$<TARGET_FILE:kestrova-pair-device>"
  KESTROVA_VIRTUAL_POINTER="$<TARGET_FILE:kestrova-virtual-pointer>")
add_dependencies(sway_e2e kestrova-probe kestrova-pair-device kestrova-virtual-pointer)
add_test(NAME desktop.sway COMMAND sway_e2e)
set_tests_properties(desktop.sway PROPERTIES LABELS "shell;e2e" TIMEOUT ${desktop_e2e_timeout} RUN_SERIAL TRUE)

# The program in a GNOME Shell Wayland session: the test starts the shell headless itself, on
# the private session bus and home of with_keyring.sh; it needs no virtual X display.
add_executable(gnome_wayland_e2e ${CMAKE_CURRENT_LIST_DIR}/gnome_wayland_e2e.cpp ${CMAKE_CURRENT_LIST_DIR}/desktop_run.cpp)
target_link_libraries(gnome_wayland_e2e PRIVATE kestrova_test_support GTest::gtest_main)
target_compile_options(gnome_wayland_e2e PRIVATE ${KESTROVA_WARNINGS})
target_compile_definitions(gnome_wayland_e2e PRIVATE KESTROVA_PAIR_DEVICE="$<TARGET_FILE:kestrova-pair-device>")
add_dependencies(gnome_wayland_e2e kestrova-probe kestrova-pair-device)
add_test(NAME desktop.gnome-wayland COMMAND ${PROJECT_SOURCE_DIR}/tests/platform/keychain/with_keyring.sh
  $<TARGET_FILE:gnome_wayland_e2e>)
set_tests_properties(desktop.gnome-wayland PROPERTIES LABELS "shell;e2e" TIMEOUT ${desktop_e2e_timeout} RUN_SERIAL TRUE)
