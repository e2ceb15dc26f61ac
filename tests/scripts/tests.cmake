# The limits only catch a run that hangs: each of these starts many short processes (Python,
# the shell, the program), and on a machine loaded fifteen times over a start takes seconds.

# scripts/run against this build's program, headless: a screenshot appears, SIGINT stops the
# whole run and no process is left behind.
add_test(NAME scripts.run
  COMMAND ${PROJECT_SOURCE_DIR}/tests/scripts/run_test.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(scripts.run PROPERTIES LABELS scripts TIMEOUT 600)

# `cmake --install` of this build and the bundle's install step, against folders of its own and a
# keyring of its own.
add_test(NAME scripts.install
  COMMAND ${PROJECT_SOURCE_DIR}/tests/platform/keychain/with_keyring.sh
    ${PROJECT_SOURCE_DIR}/tests/scripts/install_test.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
math(EXPR install_limit "600 * ${KESTROVA_TEST_SLOWDOWN}")
set_tests_properties(scripts.install PROPERTIES LABELS scripts TIMEOUT ${install_limit})

# What scripts/release refuses before it builds anything.
add_test(NAME scripts.release
  COMMAND ${PROJECT_SOURCE_DIR}/tests/scripts/release_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(scripts.release PROPERTIES LABELS scripts TIMEOUT 600)

# scripts/test --stress N with stand-ins for the build and ctest: its CPU burners run while the
# tests do and end with it, however it ends.
add_test(NAME scripts.stress
  COMMAND ${PROJECT_SOURCE_DIR}/tests/scripts/stress_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(scripts.stress PROPERTIES LABELS scripts TIMEOUT 600)
