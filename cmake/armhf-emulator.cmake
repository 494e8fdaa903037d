# The emulator ctest runs the armhf test programs with: qemu-arm (from the
# toolchain file) behind run-as-subreaper, a small host program, so that the
# tests can wait for the orphaned processes of the programs they start.
find_program(KDL_HOST_CC NAMES cc gcc NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(kdl_subreaper ${CMAKE_BINARY_DIR}/host/run-as-subreaper)
set(kdl_subreaper_source ${CMAKE_SOURCE_DIR}/tests/armhf/run_as_subreaper.c)
add_custom_command(OUTPUT ${kdl_subreaper}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${KDL_HOST_CC} -O2 -Wall -Wextra -o ${kdl_subreaper} ${kdl_subreaper_source}
  DEPENDS ${kdl_subreaper_source}
  COMMENT "Building run-as-subreaper for the host")
add_custom_target(run-as-subreaper ALL DEPENDS ${kdl_subreaper})
set(CMAKE_CROSSCOMPILING_EMULATOR ${kdl_subreaper} ${CMAKE_CROSSCOMPILING_EMULATOR})
