# The keychain backend against a real Secret Service: gnome-keyring on a private session bus.
pkg_check_modules(TEST_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
add_executable(secret_service_run ${CMAKE_CURRENT_LIST_DIR}/secret_service_run.cpp)
target_link_libraries(secret_service_run PRIVATE kestrova_test_support PkgConfig::TEST_LIBSECRET
  GTest::gtest_main)
target_compile_options(secret_service_run PRIVATE ${KESTROVA_WARNINGS})
add_test(NAME platform.keychain.secret_service
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_keyring.sh $<TARGET_FILE:secret_service_run>)
set_tests_properties(platform.keychain.secret_service PROPERTIES LABELS platform TIMEOUT 120)
set_tests_properties(platform.keychain.secret_service PROPERTIES
  ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
