# Installation (GNUInstallDirs) and the Debian package (cpack -G DEB).
#
#   cmake --install BUILD [--prefix DIR]
#   cmake -S . -B BUILD -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build BUILD && (cd BUILD && cpack -G DEB)
#
# What goes where: the three libraries (with their SONAME links) and the pkg-config and
# CMake package files under LIBDIR, the headers under INCLUDEDIR, the tools under BINDIR,
# the code-page and font files under DATADIR/prtlink (one of the places the driver looks),
# example configuration under DOCDIR/examples, the man pages, a udev rule, a systemd
# user unit for the monitor and a tmpfiles.d entry for the driver's state directory. Everything installed is relocatable: the pkg-config files find
# their prefix from where they lie, and the unit names kvrmon without a directory.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PRT_INSTALL_UDEVRULESDIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule goes, relative to the prefix")
set(PRT_INSTALL_SYSTEMDUSERUNITDIR "lib/systemd/user" CACHE STRING
    "Where the systemd user unit of the monitor goes, relative to the prefix")
set(PRT_INSTALL_TMPFILESDIR "lib/tmpfiles.d" CACHE STRING
    "Where the tmpfiles.d entry of the state directory goes, relative to the prefix")
set(PRT_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/prtstack")

# --- libraries and headers -------------------------------------------------------------------
install(TARGETS prtlink prtapi KVR8260 EXPORT prtstackTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/prtlink/include/prtlink.h
              ${PROJECT_SOURCE_DIR}/prtapi/include/prtapi.h
              ${PROJECT_SOURCE_DIR}/kvr8260/include/kvr8260.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# CMake package: find_package(prtstack) gives prtstack::prtlink, prtstack::prtapi and
# prtstack::KVR8260.
install(EXPORT prtstackTargets NAMESPACE prtstack:: DESTINATION ${PRT_CMAKE_PACKAGE_DIR})
file(WRITE ${PROJECT_BINARY_DIR}/prtstackConfig.cmake
     "include(\"\${CMAKE_CURRENT_LIST_DIR}/prtstackTargets.cmake\")\n")
write_basic_package_version_file(${PROJECT_BINARY_DIR}/prtstackConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/prtstackConfig.cmake
              ${PROJECT_BINARY_DIR}/prtstackConfigVersion.cmake
        DESTINATION ${PRT_CMAKE_PACKAGE_DIR})

# pkg-config files. The prefix is taken relative to the file's own directory, so that the
# same file serves an install under any prefix and the Debian package.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" PC_UP "${PC_UP}")
  set(PC_PREFIX "\${pcfiledir}/${PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
foreach(pc prtlink prtapi kvr8260)
  if(pc STREQUAL prtlink)
    set(PC_LIB prtlink)
    set(PC_DESCRIPTION "Link driver for serial financial document printers (the Prt...X calls)")
  elseif(pc STREQUAL prtapi)
    set(PC_LIB prtapi)
    set(PC_DESCRIPTION "Application API for serial financial document printers (the Prt... calls)")
  else()
    set(PC_LIB KVR8260)
    set(PC_DESCRIPTION "Document library for serial financial document printers (KVR8260...)")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/prtstack.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# Installed outside the system's library directories, the libraries and the programs that
# link them find them next to themselves (RUNPATH relative to $ORIGIN).
list(FIND CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" PRT_SYSTEM_LIBDIR)
if(PRT_SYSTEM_LIBDIR EQUAL -1)
  file(RELATIVE_PATH PRT_BIN_TO_LIB "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(prtapi KVR8260 PROPERTIES INSTALL_RPATH "$ORIGIN")
  if(TARGET prtctl)
    set_target_properties(prtctl PROPERTIES INSTALL_RPATH "$ORIGIN/${PRT_BIN_TO_LIB}")
  endif()
endif()

# --- programs ----------------------------------------------------------------------------
install(TARGETS prttrace kvrmon prtsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET prtctl)
  install(TARGETS prtctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# --- data, documentation, system integration ---------------------------------------------
file(GLOB PRT_DATA_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/*.DCP ${PROJECT_SOURCE_DIR}/data/*.PCH)
install(FILES ${PRT_DATA_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/prtlink)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/examples/registry.reg ${PROJECT_SOURCE_DIR}/doc/examples/KVR73x5.INI
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
foreach(section 1 5)
  file(GLOB PRT_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/man/*.${section})
  install(FILES ${PRT_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/60-prtlink.rules DESTINATION ${PRT_INSTALL_UDEVRULESDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/kvrmon.service
        DESTINATION ${PRT_INSTALL_SYSTEMDUSERUNITDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/prtlink-metrics.service
        ${PROJECT_SOURCE_DIR}/packaging/systemd/prtlink-metrics.timer DESTINATION lib/systemd/system)
# The state directory /run/prtlink (root, group dialout, 2770), made at boot by systemd.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tmpfiles.d/prtlink.conf
        DESTINATION ${PRT_INSTALL_TMPFILESDIR})

# --- Debian package ----------------------------------------------------------------------
# One package with everything above; its dependencies come from dpkg-shlibdeps (dpkg-dev).
# For the Debian layout (multiarch LIBDIR) configure with -DCMAKE_INSTALL_PREFIX=/usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME prtstack)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "prtstack")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver stack for serial financial document printers")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "The link driver libprtlink, the application library libprtapi and the document\n"
       "library libKVR8260 for financial document printers on a serial line or an RFC 2217\n"
       "port server, with their headers, pkg-config and CMake files; the trace viewer\n"
       "prttrace, the document monitor kvrmon (with a systemd user unit), the command-line\n"
       "tool prtctl and the printer emulator prtsim; code-page and font files, a udev rule\n"
       "for USB serial adapters and example configuration.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "prtstack maintainers <prtstack@localhost>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The state directory at once, not only from the next boot on.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
