# One fast-trace event against one clock_gettime(CLOCK_MONOTONIC) call, and
# events through to the trace files (read back with the trace reader).
add_executable(tracing_bench ${CMAKE_CURRENT_LIST_DIR}/tracing_bench.cc)
target_link_libraries(tracing_bench PRIVATE fast-trace trace_file benchmark::benchmark Threads::Threads)
