# The log benchmark compares against spdlog's rotating file sink.
find_package(spdlog REQUIRED)
target_link_libraries(bench_log PRIVATE spdlog::spdlog)
