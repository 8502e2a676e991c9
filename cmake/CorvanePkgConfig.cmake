# Writes the pkg-config files at install time (run by install(CODE) from
# CorvaneInstall.cmake), for the prefix being installed to. A prefix outside
# the linker's own folders also gets a run path, so that a program built with
# `cc x.c $(pkg-config --cflags --libs corvane-corvlib)` runs without
# LD_LIBRARY_PATH.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CORVANE_PC_${dir}}")
    set(CORVANE_PC_FULL_${dir} "${CORVANE_PC_${dir}}")
  else()
    set(CORVANE_PC_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${CORVANE_PC_${dir}}")
  endif()
endforeach()
set(CORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CORVANE_PC_RPATH "")
list(FIND CORVANE_PC_SYSTEM_DIRS "${CORVANE_PC_FULL_LIBDIR}" _system)
if(_system EQUAL -1)
  set(CORVANE_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()

set(_pc_dir "$ENV{DESTDIR}${CORVANE_PC_FULL_LIBDIR}/pkgconfig")
foreach(entry
    "corvane-corvlib|corvlib|Corvane interface library: ports, acknowledged frames, bi-directional file transfer"
    "corvane-linedrv|linedrv|Corvane line driver: serial lines and telnet nodes as modem lines"
    "corvane-netdrv|netdrv|Corvane network driver: the TCP/IP client/server link")
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 CORVANE_PC_NAME)
  list(GET fields 1 CORVANE_PC_LIB)
  list(GET fields 2 CORVANE_PC_DESCRIPTION)
  set(_pc "${_pc_dir}/${CORVANE_PC_NAME}.pc")
  message(STATUS "Installing: ${_pc}")
  configure_file("${CORVANE_PC_TEMPLATE}" "${_pc}" @ONLY)
endforeach()
