# Install rules: the deliverables by Debian package (CPack component), in the
# GNU directories. Test programs and benchmarks are never installed.

set(KDL_PKG_LIBDIR ${CMAKE_INSTALL_LIBDIR}/kdl)   # relocatable objects, private libraries
set(KDL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KDL)

# Programs by package. build_layout.cmake keeps every other program out of
# build/bin, so a program missing here is missing there too.
set(KDL_ENGINE_PROGRAMS engine var-client screen-client daemon-client automate-client)
set(KDL_GATEWAY_PROGRAMS html-gateway)
set(KDL_HOST_PROGRAMS serial-debug-mux byte-locator s-record-writer account-admin
    forward-countpkglist forward-gensrclist forward-apt-cache forward-apt-get forward-rpm
    forward-rpmb forward-rpm-common forward-rpmb-common cross-brixtonutils locate-self)
set(KDL_TARGET_PROGRAMS board-info fabric-lister sleep-jitter mark-filter web-cli trace-dump
    thread-fast-sample highspeed-sample thread-slow-sample)
set(KDL_DELIVERABLE_PROGRAMS ${KDL_ENGINE_PROGRAMS} ${KDL_GATEWAY_PROGRAMS} ${KDL_HOST_PROGRAMS}
    ${KDL_TARGET_PROGRAMS})

# Installed programs find the project's shared libraries relative to
# themselves, so that they start from any prefix (and from the unpacked
# packages) without LD_LIBRARY_PATH; below /usr the path names the system's
# own library folder, where the loader would look anyway.
file(RELATIVE_PATH KDL_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH KDL_LIBEXEC_TO_LIB ${CMAKE_INSTALL_FULL_LIBEXECDIR}/kdl
     ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(${KDL_ENGINE_PROGRAMS} ${KDL_HOST_PROGRAMS} ${KDL_TARGET_PROGRAMS}
  PROPERTIES INSTALL_RPATH "\$ORIGIN/${KDL_BIN_TO_LIB}")
set_target_properties(${KDL_GATEWAY_PROGRAMS} PROPERTIES
  INSTALL_RPATH "\$ORIGIN/${KDL_LIBEXEC_TO_LIB}")

install(TARGETS ${KDL_ENGINE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT kdl-engine)
# The web server runs the gateway; nobody types its name.
install(TARGETS ${KDL_GATEWAY_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kdl
        COMPONENT kdl-engine)
install(TARGETS ${KDL_HOST_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT kdl-host-utils)
install(TARGETS ${KDL_TARGET_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT kdl-target-utils)

# The samples take the user_generic facility id from the tracer's facility
# loader library; where the platform has none, its stand-in goes along,
# privately, and the samples find it through their run path.
install(TARGETS ltt-loader-user_generic LIBRARY DESTINATION ${KDL_PKG_LIBDIR}
        COMPONENT kdl-target-utils)
set_target_properties(thread-fast-sample highspeed-sample thread-slow-sample PROPERTIES
  INSTALL_RPATH "\$ORIGIN/${KDL_BIN_TO_LIB};\$ORIGIN/${KDL_BIN_TO_LIB}/kdl")

# The sample installer: screens, pages, style, images and the web server
# configuration that run-installer.sh uses; the service runs it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/installer/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kdl/installer USE_SOURCE_PERMISSIONS
        COMPONENT kdl-engine)

# The engine's service unit and the web server's snippet name installed
# paths, and belong below /lib and /etc when the prefix is /usr (the Debian
# packages; CPack installs with that prefix), else below the prefix. Both are
# therefore written when installing.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/install_site_files.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/install_site_files.cmake @ONLY)
install(SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/install_site_files.cmake COMPONENT kdl-engine)

# ---- libraries for callers ----

# pkg-config: one file per library, NAME.pc from pkgconfig/NAME.pc.in. The
# relocatable objects are named by full path in the files of the libraries
# they come with (variable "object"). Paths are relative to the file, so that
# an unpacked tree works where it lies.
file(RELATIVE_PATH KDL_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
function(kdl_install_pkgconfig name package)
  set(pc ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name}.pc)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/pkgconfig/${name}.pc.in ${pc} @ONLY)
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${package})
endfunction()

# kdl_install_library(TARGET RUNTIME_PACKAGE DEV_PACKAGE HEADER...): the
# library, its public headers and its pkg-config file. A shared library goes
# to RUNTIME_PACKAGE, and its development link, when its SONAME has a
# version, to DEV_PACKAGE; everything else goes to DEV_PACKAGE.
# The imported targets of find_package(KDL) are written in KDLConfig.cmake:
# the folders' targets name their source folders as include directories,
# which an export cannot carry.
function(kdl_install_library target runtime_package dev_package)
  install(TARGETS ${target}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${runtime_package}
                  NAMELINK_COMPONENT ${dev_package}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${dev_package})
  install(FILES ${ARGN} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kdl COMPONENT ${dev_package})
  kdl_install_pkgconfig(${target} ${dev_package})
endfunction()

# A relocatable object, copied to build/lib by its folder, installed beside
# the libraries' private files.
function(kdl_install_object name dev_package)
  install(FILES ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/${name}.o DESTINATION ${KDL_PKG_LIBDIR}
          COMPONENT ${dev_package})
endfunction()

# md5-digest has interface version 0 (libmd5-digest.so.0); fast-trace and
# function-trace are delivered as "libfast-trace.so" and
# "libfunction-trace.so", the SONAMEs their programs record.
set(accounts_dir ${PROJECT_SOURCE_DIR}/src/accounts)
set(tracing_dir ${PROJECT_SOURCE_DIR}/src/tracing)
kdl_install_library(md5-digest libmd5-digest0 libmd5-digest-dev ${accounts_dir}/md5_digest.h)
kdl_install_object(md5-digest libmd5-digest-dev)
kdl_install_library(account-manager libaccount-manager-dev libaccount-manager-dev
                    ${accounts_dir}/account_manager.h)
kdl_install_library(fast-trace libfast-trace libfast-trace-dev ${tracing_dir}/fast_trace.h
                    ${tracing_dir}/fast_trace_event.h ${tracing_dir}/fast_trace_sem.h)
kdl_install_object(fast-trace libfast-trace-dev)
kdl_install_library(function-trace libfunction-trace libfunction-trace-dev
                    ${tracing_dir}/function_trace.h)
kdl_install_object(function-trace libfunction-trace-dev)
# trace-control is an object only.
install(FILES ${tracing_dir}/trace_control.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kdl
        COMPONENT libtrace-control-dev)
kdl_install_object(trace-control libtrace-control-dev)
kdl_install_pkgconfig(trace-control libtrace-control-dev)

# find_package(KDL [COMPONENTS md5-digest ...]): the package configuration,
# in a package of its own that depends on every -dev package.
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/KDLConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KDLConfig.cmake INSTALL_DESTINATION ${KDL_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR KDL_PKG_LIBDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KDLConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KDLConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/KDLConfigVersion.cmake
        DESTINATION ${KDL_CMAKE_DIR} COMPONENT kdl-dev)
