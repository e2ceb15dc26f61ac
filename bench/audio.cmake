# The audio benchmark starts a private PulseAudio daemon with the tests' helper.
target_link_libraries(bench_audio PRIVATE kestrova_bench_harness)
