# The sample installer through lighttpd, engine path against the same screen
# as a plain CGI program (wrk; packages/installer.txt). Not built by default:
#   cmake --build build --target installer_bench
add_custom_target(installer_bench
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/installer_bench.sh ${CMAKE_BINARY_DIR}
  USES_TERMINAL)
add_dependencies(installer_bench engine html-gateway var-client screen-client daemon-client)
