# web-cli against the curl command-line tool (Debian curl), both fetching
# from lighttpd on 127.0.0.1. Only when the web client's folder is built.
if(TARGET web-cli AND TARGET webcli_test_support)
  add_executable(webcli_bench ${CMAKE_CURRENT_LIST_DIR}/webcli_bench.cc)
  target_compile_definitions(webcli_bench PRIVATE WEB_CLI_BIN="$<TARGET_FILE:web-cli>")
  target_link_libraries(webcli_bench PRIVATE webcli_test_support benchmark::benchmark)
  add_dependencies(webcli_bench web-cli)
endif()
