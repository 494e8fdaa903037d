# The host utilities against grep, objcopy and srec_cat (packages/hostutils.txt).
if(TARGET byte-locator AND TARGET s-record-writer)
  add_executable(hostutils_bench ${CMAKE_CURRENT_LIST_DIR}/hostutils_bench.cc)
  target_compile_definitions(hostutils_bench PRIVATE
    BYTE_LOCATOR_BIN="$<TARGET_FILE:byte-locator>"
    S_RECORD_WRITER_BIN="$<TARGET_FILE:s-record-writer>")
  target_link_libraries(hostutils_bench PRIVATE benchmark::benchmark kdl_test_support)
  add_dependencies(hostutils_bench byte-locator s-record-writer)
endif()
