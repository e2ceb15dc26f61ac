# The PulseAudio backend against a private headless daemon that the test starts and stops
# itself (no system instance, no session bus, works as root).
add_executable(audio_pulse_integration ${CMAKE_CURRENT_LIST_DIR}/pulse_integration.cpp)
target_link_libraries(audio_pulse_integration PRIVATE kestrova_test_support GTest::gtest_main)
target_compile_options(audio_pulse_integration PRIVATE ${KESTROVA_WARNINGS})
add_test(NAME platform.audio.pulse_daemon COMMAND audio_pulse_integration)
set_tests_properties(platform.audio.pulse_daemon PROPERTIES LABELS "platform;integration" TIMEOUT 180)
