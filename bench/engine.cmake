# Reading requests of growing size: one put value and one page POST body of
# 4 KiB to 16 MiB through the engine, against a bare server reading the same.
add_executable(request_size_bench ${CMAKE_CURRENT_LIST_DIR}/request_size_bench.cc)
target_compile_definitions(request_size_bench PRIVATE KDL_ENGINE_BIN="$<TARGET_FILE:engine>")
target_link_libraries(request_size_bench PRIVATE kdl_util benchmark::benchmark Threads::Threads)
add_dependencies(request_size_bench engine)

# The engine under load: root's exchange latency while another user holds 200
# slow connections, and 200 clients putting with and without a checkpoint.
add_executable(engine_load_bench ${CMAKE_CURRENT_LIST_DIR}/engine_load_bench.cc)
target_compile_definitions(engine_load_bench PRIVATE KDL_ENGINE_BIN="$<TARGET_FILE:engine>")
target_link_libraries(engine_load_bench PRIVATE kdl_util benchmark::benchmark Threads::Threads)
add_dependencies(engine_load_bench engine)
