# The engine benchmark runs against the service double; it links the double's C++ helper,
# which uses no test framework.
target_sources(bench_engine PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/service_double.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/temp_dir.cpp)
target_include_directories(bench_engine PRIVATE ${PROJECT_SOURCE_DIR}/tests)
