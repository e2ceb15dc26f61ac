# The monitor benchmark replays a generated hour of head motion.
target_link_libraries(bench_monitor PRIVATE kestrova_motion_trace)
