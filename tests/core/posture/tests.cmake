# The posture tests run the desk over generated head motion and check the pairing key under a
# Turkish default locale, so they need the motion trace library and ICU's locale switch.
target_link_libraries(kestrova_test_support PUBLIC kestrova_motion_trace)
pkg_check_modules(KESTROVA_TEST_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(core_tests PRIVATE PkgConfig::KESTROVA_TEST_ICU)
# The trace command is run by its own test.
add_dependencies(core_tests kestrova-motion-trace)
