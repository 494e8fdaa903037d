# Debian packages, one per CPack component:
#   cmake --build build --target package      (or: cd build && cpack -G DEB)
# writes build/packages/*.deb. Dependencies on Debian's libraries come from
# dpkg-shlibdeps; those between our packages are declared here.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kdl)
set(CPACK_PACKAGE_VENDOR "KDL host tools developers")
set(CPACK_PACKAGE_CONTACT "KDL host tools developers <kdl-maintainers@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The installer's site files are placed by prefix when installing
# (install_site_files.cmake.in): CPack must install with the prefix /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own shared libraries, for dpkg-shlibdeps to find while the packages
# that carry them are not installed; the dependencies on those packages are
# declared below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# kdl_package(NAME SECTION "SUMMARY" "DESCRIPTION" [DEPENDS package...]
#             [DEBIAN_DEPENDS "text"] [RECOMMENDS "text"])
set(KDL_PACKAGES)
function(kdl_package name section summary description)
  cmake_parse_arguments(arg "" "DEBIAN_DEPENDS;RECOMMENDS" "DEPENDS" ${ARGN})
  string(TOUPPER ${name} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DEPENDS ${arg_DEPENDS} PARENT_SCOPE)
  if(arg_DEBIAN_DEPENDS)
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${arg_DEBIAN_DEPENDS}" PARENT_SCOPE)
  endif()
  if(arg_RECOMMENDS)
    set(CPACK_DEBIAN_${upper}_PACKAGE_RECOMMENDS "${arg_RECOMMENDS}" PARENT_SCOPE)
  endif()
  set(KDL_PACKAGES ${KDL_PACKAGES} ${name} PARENT_SCOPE)
endfunction()

kdl_package(kdl-engine admin "KDL install engine, its clients and web gateway"
  "The install engine drives an installer used from a web browser: the web\n server runs html-gateway for every request, the engine runs the screen\n programs and fills their forms. Includes the command-line clients\n (var-client, screen-client, daemon-client, automate-client), a systemd\n service, a lighttpd configuration snippet and a sample installer."
  RECOMMENDS "lighttpd")
kdl_package(kdl-host-utils utils "KDL host utilities and tool launchers"
  "Board bring-up utilities (serial-debug-mux, byte-locator, s-record-writer),\n the account manager's front end account-admin, and the relocatable tool\n launchers (the forward builds, cross-brixtonutils, locate-self)."
  DEPENDS libmd5-digest0)
kdl_package(kdl-target-utils utils "KDL target utilities and tracing tools"
  "System information (board-info), RapidIO device lister (fabric-lister),\n sleep latency test (sleep-jitter), log filter (mark-filter), command-line\n web client (web-cli), the trace file reader trace-dump and the trace\n sample programs."
  DEPENDS libfast-trace)
kdl_package(libmd5-digest0 libs "MD5 and HMAC-MD5 digest library"
  "Message digests (RFC 1321) and keyed digests (RFC 2104) as 16 raw bytes or\n 32 hexadecimal characters.")
kdl_package(libmd5-digest-dev libdevel "MD5 and HMAC-MD5 digest library - development files"
  "Header, pkg-config file, development link and the relocatable object\n md5-digest.o with the same code."
  DEPENDS libmd5-digest0)
kdl_package(libaccount-manager-dev libdevel "Account manager library for streaming services (static)"
  "Reads the account configuration and edits the user, group and password\n files of a streaming service: add, delete, query, digest check."
  DEPENDS libmd5-digest-dev DEBIAN_DEPENDS "libcrypt-dev")
kdl_package(libfast-trace libs "Fast user-space trace library"
  "Per-thread shared trace buffers written to files by a writer process per\n thread, in the kernel tracer's format.")
kdl_package(libfast-trace-dev libdevel "Fast user-space trace library - development files"
  "Headers (including the event writer), pkg-config file, development link\n and the relocatable object fast-trace.o."
  DEPENDS libfast-trace)
kdl_package(libfunction-trace libs "Function entry and exit trace library"
  "Traces every function entry and exit of programs built with\n -finstrument-functions; carries its own copy of fast-trace.")
kdl_package(libfunction-trace-dev libdevel "Function entry and exit trace library - development files"
  "Header, pkg-config file, development link and the relocatable object\n function-trace.o holding the hooks alone."
  DEPENDS libfunction-trace libfast-trace-dev)
kdl_package(libtrace-control-dev libdevel "Kernel tracer control library (relocatable object)"
  "Asks the kernel tracer over netlink to create, start, stop and destroy\n traces. Header, pkg-config file and trace-control.o."
  DEBIAN_DEPENDS "linux-libc-dev")
kdl_package(kdl-dev libdevel "KDL libraries - CMake package configuration"
  "find_package(KDL) with imported targets for every KDL library: depends on\n all their development packages."
  DEPENDS libmd5-digest-dev libaccount-manager-dev libfast-trace-dev libfunction-trace-dev
          libtrace-control-dev)
set(CPACK_COMPONENTS_ALL ${KDL_PACKAGES})

# The lighttpd snippet is the administrator's to change.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/kdl-engine-control/conffiles
     "/etc/lighttpd/conf-available/50-kdl-installer.conf\n")
set(CPACK_DEBIAN_KDL-ENGINE_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/kdl-engine-control/conffiles)

# The shared libraries' packages run ldconfig through its trigger.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/library-control/triggers "activate-noawait ldconfig\n")
foreach(package libmd5-digest0 libfast-trace libfunction-trace)
  string(TOUPPER ${package} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA
      ${CMAKE_CURRENT_BINARY_DIR}/library-control/triggers)
endforeach()

# Every package carries the copyright notice and the changelog.
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/changelog > ${changelog_gz}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/changelog)
add_custom_target(debian-changelog ALL DEPENDS ${changelog_gz})
foreach(package ${KDL_PACKAGES})
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/copyright ${changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package})
endforeach()

include(CPack)
