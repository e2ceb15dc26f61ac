# The audio benchmark starts a private PulseAudio daemon with the tests' helper.
target_sources(bench_audio PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/pulse_daemon.cpp)
target_include_directories(bench_audio PRIVATE ${PROJECT_SOURCE_DIR}/tests)
