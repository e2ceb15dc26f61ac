# The engine benchmark runs against the service double.
target_link_libraries(bench_engine PRIVATE kestrova_bench_harness)
