# build/bin holds the deliverable programs only. Every other program of the
# tree (tests, the helper programs that tests start, benchmarks, fuzzers)
# that names no output folder of its own goes to build/tests, build/bench or
# build/fuzz, by the top folder of its sources. Tests and benchmarks find
# their programs by $<TARGET_FILE:...>, so none of them depends on this.

# Appends to VAR the targets of DIR and of every folder below it.
function(kdl_collect_targets dir var)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kdl_collect_targets(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

kdl_collect_targets(${PROJECT_SOURCE_DIR} kdl_all_targets)
foreach(target ${kdl_all_targets})
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL EXECUTABLE OR target IN_LIST KDL_DELIVERABLE_PROGRAMS)
    continue()
  endif()
  get_target_property(output_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(output_dir AND NOT output_dir STREQUAL CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    continue()
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source_dir})
  string(REGEX MATCH "^[^/]*" top ${relative})
  if(top STREQUAL "bench" OR top STREQUAL "fuzz")
    set(output_dir ${CMAKE_BINARY_DIR}/${top})
  else()
    set(output_dir ${KDL_TEST_OUTPUT_DIRECTORY})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${output_dir})
endforeach()
