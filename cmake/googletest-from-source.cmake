# GoogleTest and GoogleMock compiled with the project's compiler from the
# sources Debian's googletest package installs: the host's prebuilt
# libraries are of no use to a cross build. Gives the same targets as
# find_package(GTest) (GTest::gtest, GTest::gmock, ...).
set(KDL_GOOGLETEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest sources to build for a cross build")
if(NOT EXISTS ${KDL_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${KDL_GOOGLETEST_SOURCE_DIR} "
                      "(Debian: apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# Built with its own warning flags: the project's -Werror is for our code.
get_directory_property(kdl_compile_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${KDL_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${kdl_compile_options}")
