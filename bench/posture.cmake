# The posture benchmark runs the desk over a generated hour of head motion.
target_link_libraries(bench_posture PRIVATE kestrova_motion_trace)
