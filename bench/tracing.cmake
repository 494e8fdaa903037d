# One fast-trace event against one clock_gettime(CLOCK_MONOTONIC) call.
add_executable(tracing_bench ${CMAKE_CURRENT_LIST_DIR}/tracing_bench.cc)
target_link_libraries(tracing_bench PRIVATE fast-trace benchmark::benchmark Threads::Threads)
