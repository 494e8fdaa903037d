# mark-filter on a 512 MiB text against cat (the floor) and sed -n (the
# peer), run as real processes on the same file.
add_executable(targetutils_bench ${CMAKE_CURRENT_LIST_DIR}/targetutils_bench.cc)
target_compile_definitions(targetutils_bench PRIVATE MARK_FILTER_BIN="$<TARGET_FILE:mark-filter>")
target_link_libraries(targetutils_bench PRIVATE kdl_util benchmark::benchmark)
add_dependencies(targetutils_bench mark-filter)
