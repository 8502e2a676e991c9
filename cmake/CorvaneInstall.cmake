# What `cmake --install` puts under the prefix, in the GNU folders:
#   lib/        libcorvlib, liblinedrv, libnetdrv, libcorvane_platform (with
#               versioned sonames; each finds the others through $ORIGIN),
#               pkgconfig/corvane-*.pc, cmake/Corvane/ (find_package(Corvane))
#   include/corvane/   the public C headers
#   bin/        the Qt sample programs (demo_server, demo_client, demo_host), when built
#   share/doc/corvane/ the README, docs/ and the example programs' sources
#
# The libraries find each other at run time by folder, not by search path:
# libcorvlib.so loads the drivers beside itself or beside the platform
# library, by their unversioned names (liblinedrv.so, libnetdrv.so), so the
# unversioned links are part of the run-time files, not only of development.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Corvane)
set(CORVANE_LIBRARIES corvane_platform)
foreach(lib linedrv netdrv corvlib)
  if(TARGET ${lib})
    list(APPEND CORVANE_LIBRARIES ${lib})
  endif()
endforeach()

# Libraries sit side by side; programs reach them from bin/.
file(RELATIVE_PATH _corvane_bin_to_lib
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(${CORVANE_LIBRARIES} PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  INSTALL_RPATH "$ORIGIN")
foreach(lib linedrv netdrv corvlib)
  if(TARGET ${lib})
    target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endif()
endforeach()

install(TARGETS ${CORVANE_LIBRARIES}
  EXPORT CorvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)

install(FILES
  ${CMAKE_SOURCE_DIR}/include/corvane/corvlib.h
  ${CMAKE_SOURCE_DIR}/include/corvane/linedrv.h
  ${CMAKE_SOURCE_DIR}/include/corvane/linedrv_telnet.h
  ${CMAKE_SOURCE_DIR}/include/corvane/netdrv.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane COMPONENT development)

# The sample programs find the drivers beside the platform library.
foreach(program demo_server demo_client demo_host)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${_corvane_bin_to_lib}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT samples)
  endif()
endforeach()

# find_package(Corvane): Corvane::corvlib, Corvane::linedrv, Corvane::netdrv.
install(EXPORT CorvaneTargets
  NAMESPACE Corvane::
  DESTINATION ${CORVANE_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(
  ${CMAKE_SOURCE_DIR}/cmake/CorvaneConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/CorvaneConfig.cmake
  INSTALL_DESTINATION ${CORVANE_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(
  ${CMAKE_BINARY_DIR}/cmake/CorvaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/cmake/CorvaneConfig.cmake
  ${CMAKE_BINARY_DIR}/cmake/CorvaneConfigVersion.cmake
  DESTINATION ${CORVANE_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config files: written when installing, so that they name the prefix the
# files really went to (`cmake --install build --prefix DIR` included).
install(CODE "
  set(CORVANE_PC_TEMPLATE \"${CMAKE_SOURCE_DIR}/cmake/corvane.pc.in\")
  set(CORVANE_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CORVANE_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(CORVANE_PC_VERSION \"${PROJECT_VERSION}\")
  set(CORVANE_PC_SYSTEM_DIRS \"${CMAKE_C_IMPLICIT_LINK_DIRECTORIES}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/CorvanePkgConfig.cmake\")
" COMPONENT development)

# Documentation and the examples' sources.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
install(FILES
  ${CMAKE_SOURCE_DIR}/docs/quickstart.md
  ${CMAKE_SOURCE_DIR}/docs/reference.md
  ${CMAKE_SOURCE_DIR}/docs/architecture.md
  ${CMAKE_SOURCE_DIR}/docs/platform.md
  ${CMAKE_SOURCE_DIR}/docs/corvlib.md
  ${CMAKE_SOURCE_DIR}/docs/linedrv.md
  ${CMAKE_SOURCE_DIR}/docs/engine.md
  ${CMAKE_SOURCE_DIR}/docs/zmodem.md
  ${CMAKE_SOURCE_DIR}/docs/telnet.md
  ${CMAKE_SOURCE_DIR}/docs/netdrv.md
  ${CMAKE_SOURCE_DIR}/docs/samples.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT doc)
install(FILES
  ${CMAKE_SOURCE_DIR}/examples/README.md
  ${CMAKE_SOURCE_DIR}/examples/telnet_host.c
  ${CMAKE_SOURCE_DIR}/examples/serial_line.c
  ${CMAKE_SOURCE_DIR}/examples/zmodem_send.c
  ${CMAKE_SOURCE_DIR}/examples/link_server.c
  ${CMAKE_SOURCE_DIR}/examples/link_client.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT doc)
