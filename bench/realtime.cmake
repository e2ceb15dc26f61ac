# The realtime benchmark runs the session code against the raw websocket peer of the tests.
target_sources(bench_realtime PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/ws_peer.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/script_peer.cpp)
target_link_libraries(bench_realtime PRIVATE kestrova_bench_harness)
