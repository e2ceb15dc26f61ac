# The outbox is compared with SQLite doing the same queueing work.
find_package(SQLite3 REQUIRED)
target_link_libraries(bench_outbox PRIVATE SQLite::SQLite3)
