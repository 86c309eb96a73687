# Installation (GNUInstallDirs) and the Debian packages (cpack -G DEB).
#
#   cmake --install BUILD [--prefix DIR]
#   cmake -S . -B BUILD -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build BUILD && (cd BUILD && cpack -G DEB)
#
# What goes where: the three libraries (with their SONAME links) and the pkg-config and
# CMake package files under LIBDIR, the headers under INCLUDEDIR, the tools under BINDIR,
# the code-page and font files under DATADIR/prtlink (the driver finds them there from
# where its library lies, whatever the prefix), example configuration beside the tools'
# documentation, the man pages (compressed), a udev rule, a tmpfiles.d entry for the
# driver's state directory, a systemd user unit for the monitor and a system unit and timer
# for the metrics (naming kvrmon and prtctl by their installed paths, made at install
# time), and pkg-config files made the same way. The CUPS backend,
# filter and PPD (cups/) and the Python package (python/) have install rules of their own.
#
# Each thing installed belongs to a component, and each component is one Debian package
# (prt_deb_package below): the run-time libraries one package each, the development
# files, the tools, the emulated printer, the CUPS driver and the Python package apart, so
# that a counter PC with the tools does not pull in cairo. Files only a Debian package
# carries (copyright, the Debian changelog) are installed only with their component named
# (cpack does, a plain `cmake --install` does not).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PRT_INSTALL_UDEVRULESDIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule goes, relative to the prefix")
set(PRT_INSTALL_SYSTEMDUSERUNITDIR "lib/systemd/user" CACHE STRING
    "Where the systemd user unit of the monitor goes, relative to the prefix")
set(PRT_INSTALL_SYSTEMDSYSTEMUNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd units of the metrics go, relative to the prefix")
set(PRT_INSTALL_TMPFILESDIR "lib/tmpfiles.d" CACHE STRING
    "Where the tmpfiles.d entry of the state directory goes, relative to the prefix")
set(PRT_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/prtstack")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "prtstack maintainers <prtstack@example.org>" CACHE STRING
    "Maintainer field of the Debian packages (and of their changelog)")

# The driver finds the code-page and font files of its own installation from where its
# library lies (platform/install_dir.cpp): the way from the library directory, and from the
# program directory, to the data directory.
file(RELATIVE_PATH PRT_LIB_TO_DATA "${CMAKE_INSTALL_FULL_LIBDIR}" "${CMAKE_INSTALL_FULL_DATADIR}/prtlink")
file(RELATIVE_PATH PRT_BIN_TO_DATA "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_DATADIR}/prtlink")
target_compile_definitions(prt_platform PRIVATE PRT_LIBDIR_TO_DATADIR="${PRT_LIB_TO_DATA}"
                                                PRT_BINDIR_TO_DATADIR="${PRT_BIN_TO_DATA}")

# --- Debian packages, one per component -------------------------------------------------------
# prt_deb_package(COMPONENT NAME SUMMARY DESCRIPTION [SECTION s] [ARCH all]
#                 [MULTIARCH same|foreign] [DEPENDS component...]
#                 [EXTRA_DEPENDS "debian-package (>= v)"...] [RECOMMENDS debian-package...]
#                 [SUGGESTS debian-package...] [SCRIPTS maintainer-script...]
#                 [LIBRARY library-target...])
# makes the Debian package NAME of COMPONENT: its control fields, its dependencies (those
# on the other components by exact version, the shared libraries it links by
# dpkg-shlibdeps), and its copyright and changelog. LIBRARY: a run-time library package
# holding the libraries named: a shlibs file that asks for the first
# version with their interface (PRT_SHLIBS_SINCE) and the ldconfig trigger. SCRIPTS: its
# postinst, postrm... A new package is one call here and install() rules with its
# COMPONENT.
set(PRT_DEB_COMPONENTS)
set(PRT_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
function(prt_deb_package component)
  cmake_parse_arguments(P "" "NAME;SUMMARY;DESCRIPTION;SECTION;ARCH;MULTIARCH"
                        "DEPENDS;EXTRA_DEPENDS;RECOMMENDS;SUGGESTS;SCRIPTS;LIBRARY" ${ARGN})
  string(TOUPPER "${component}" C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${P_NAME} PARENT_SCOPE)
  set(CPACK_DEBIAN_${C}_FILE_NAME DEB-DEFAULT PARENT_SCOPE)
  set(CPACK_DEBIAN_${C}_DESCRIPTION "${P_SUMMARY}\n${P_DESCRIPTION}" PARENT_SCOPE)
  if(P_SECTION)
    set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${P_SECTION} PARENT_SCOPE)
  endif()
  if(P_ARCH)
    set(CPACK_DEBIAN_${C}_PACKAGE_ARCHITECTURE ${P_ARCH} PARENT_SCOPE)
    set(CPACK_DEBIAN_${C}_PACKAGE_SHLIBDEPS OFF PARENT_SCOPE)
  endif()
  set(CPACK_COMPONENT_${C}_DEPENDS ${P_DEPENDS} PARENT_SCOPE)
  if(P_EXTRA_DEPENDS)
    string(JOIN ", " extra ${P_EXTRA_DEPENDS})
    set(CPACK_DEBIAN_${C}_PACKAGE_DEPENDS "${extra}" PARENT_SCOPE)
  endif()
  if(P_RECOMMENDS)
    string(JOIN ", " recommends ${P_RECOMMENDS})
    set(CPACK_DEBIAN_${C}_PACKAGE_RECOMMENDS "${recommends}" PARENT_SCOPE)
  endif()
  if(P_SUGGESTS)
    string(JOIN ", " suggests ${P_SUGGESTS})
    set(CPACK_DEBIAN_${C}_PACKAGE_SUGGESTS "${suggests}" PARENT_SCOPE)
  endif()
  if(P_MULTIARCH)
    set(PRT_DEB_MULTIARCH ${PRT_DEB_MULTIARCH} ${P_NAME}:${P_MULTIARCH} PARENT_SCOPE)
  endif()
  set(control ${P_SCRIPTS})
  if(P_LIBRARY)
    # shlibs: applications built against this version run with any later one of the same
    # SONAME, so they depend on the first version that has the interface they use.
    set(shlibs ${PROJECT_BINARY_DIR}/debian/${P_NAME}/shlibs)
    set(lines)
    foreach(lib ${P_LIBRARY})
      get_target_property(soversion ${lib} SOVERSION)
      string(APPEND lines "lib${lib} ${soversion} ${P_NAME} (>= ${PRT_SHLIBS_SINCE})\n")
    endforeach()
    file(WRITE ${shlibs} "${lines}")
    list(APPEND control ${shlibs} ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
    set(PRT_DEB_LIBRARY_PACKAGES ${PRT_DEB_LIBRARY_PACKAGES} ${P_NAME} PARENT_SCOPE)
  endif()
  set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_EXTRA "${control}" PARENT_SCOPE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PRT_DEB_CHANGELOG}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${P_NAME} COMPONENT ${component}
          EXCLUDE_FROM_ALL)
  set(PRT_DEB_COMPONENTS ${PRT_DEB_COMPONENTS} ${component} PARENT_SCOPE)
endfunction()

# --- libraries and headers -------------------------------------------------------------------
foreach(lib prtlink prtapi KVR8260)
  string(TOLOWER "${lib}" component)
  install(TARGETS ${lib} EXPORT prtstackTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib${component}
                  NAMELINK_COMPONENT dev
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
# libprtsvc, the stack's own services, goes with the document library that uses it (and so
# with every package that depends on that one: the tools, CUPS, Python).
install(TARGETS prtsvc EXPORT prtstackTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libkvr8260 NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/prtlink/include/prtcodes.h
              ${PROJECT_SOURCE_DIR}/prtlink/include/prtlink.h
              ${PROJECT_SOURCE_DIR}/prtapi/include/prtapi.h
              ${PROJECT_SOURCE_DIR}/kvr8260/include/kvr8260.h
              ${PROJECT_SOURCE_DIR}/prtsvc/include/prtsvc.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# CMake package: find_package(prtstack) gives prtstack::prtlink, prtstack::prtapi and
# prtstack::KVR8260.
install(EXPORT prtstackTargets NAMESPACE prtstack:: DESTINATION ${PRT_CMAKE_PACKAGE_DIR}
        COMPONENT dev)
file(WRITE ${PROJECT_BINARY_DIR}/prtstackConfig.cmake
     "include(\"\${CMAKE_CURRENT_LIST_DIR}/prtstackTargets.cmake\")\n")
write_basic_package_version_file(${PROJECT_BINARY_DIR}/prtstackConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/prtstackConfig.cmake
              ${PROJECT_BINARY_DIR}/prtstackConfigVersion.cmake
        DESTINATION ${PRT_CMAKE_PACKAGE_DIR} COMPONENT dev)

# pkg-config files, made when installing for the prefix given then (cmake --install
# --prefix, cpack's /usr): plain paths, so that pkg-config leaves out the system's own
# directories (-I/usr/include, -L/usr/lib/<triplet>) as it does for any system library.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(PC_PREFIX "@PC_PREFIX@")  # filled in at installation
foreach(pc prtlink prtapi kvr8260 prtsvc)
  if(pc STREQUAL prtsvc)
    set(PC_LIB prtsvc)
    set(PC_DESCRIPTION "The printer stack's own services: completion codes with their classes")
  elseif(pc STREQUAL prtlink)
    set(PC_LIB prtlink)
    set(PC_DESCRIPTION "Link driver for serial financial document printers (the Prt...X calls)")
  elseif(pc STREQUAL prtapi)
    set(PC_LIB prtapi)
    set(PC_DESCRIPTION "Application API for serial financial document printers (the Prt... calls)")
  else()
    set(PC_LIB KVR8260)
    set(PC_DESCRIPTION "Document library for serial financial document printers (KVR8260...)")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/prtstack.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in @ONLY)
  install(CODE "
    set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(pc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${pc}.pc\")
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
      set(pc \"${CMAKE_INSTALL_LIBDIR}/pkgconfig/${pc}.pc\")
    endif()
    message(STATUS \"Installing: \$ENV{DESTDIR}\${pc}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in\" \"\$ENV{DESTDIR}\${pc}\" @ONLY NO_SOURCE_PERMISSIONS)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")
  " COMPONENT dev)
endforeach()

# The libraries and the programs that link them find them next to themselves (RUNPATH
# relative to $ORIGIN), so that an installation under any prefix works as it lies; in the
# system's library directory the loader would look there anyway.
file(RELATIVE_PATH PRT_BIN_TO_LIB "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
set_target_properties(prtapi prtsvc KVR8260 PROPERTIES INSTALL_RPATH "$ORIGIN")
if(TARGET prtctl)
  set_target_properties(prtctl PROPERTIES INSTALL_RPATH "$ORIGIN/${PRT_BIN_TO_LIB}")
endif()

# --- programs ----------------------------------------------------------------------------
install(TARGETS prttrace kvrmon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
if(TARGET prtctl)
  install(TARGETS prtctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
install(TARGETS prtsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulator)

# --- data, documentation, system integration ---------------------------------------------
file(GLOB PRT_DATA_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/*.DCP ${PROJECT_SOURCE_DIR}/data/*.PCH)
install(FILES ${PRT_DATA_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/prtlink COMPONENT common)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/60-prtlink.rules
        DESTINATION ${PRT_INSTALL_UDEVRULESDIR} COMPONENT common)

set(PRT_TOOLS_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/prtstack-tools)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${PRT_TOOLS_DOCDIR} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/doc/examples/registry.reg ${PROJECT_SOURCE_DIR}/doc/examples/KVR73x5.INI
        DESTINATION ${PRT_TOOLS_DOCDIR}/examples COMPONENT tools)

# Man pages, compressed as Debian wants them (gzip -9, no name or time stamp inside).
set(PRT_MAN_GZ)
file(GLOB PRT_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/man/*.[157])
foreach(page ${PRT_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  if(name STREQUAL "prtlink-backend.7" AND NOT TARGET prtlink_backend)
    continue()
  endif()
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  set(gz ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz} COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                     COMMAND gzip -9nc ${page} > ${gz} DEPENDS ${page} VERBATIM)
  list(APPEND PRT_MAN_GZ ${gz})
  set(component tools)
  if(name STREQUAL "prtsim.1")
    set(component emulator)
  elseif(name STREQUAL "prtlink-backend.7")
    set(component cups)
  endif()
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()

# The Debian changelog of every package, with the project's version.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PRT_DEB_CHANGELOG}
                   COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/debian/changelog > ${PRT_DEB_CHANGELOG}
                   DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(prt_packaging_files ALL DEPENDS ${PRT_MAN_GZ} ${PRT_DEB_CHANGELOG})

# The systemd units name kvrmon and prtctl by their installed paths, so they are made when
# installing, for the prefix given then (cmake --install --prefix, cpack's /usr).
function(prt_install_prefixed var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
prt_install_prefixed(PRT_UNIT_BINDIR "${CMAKE_INSTALL_BINDIR}")
# prt_install_unit(SOURCE.in DIR): DIR/SOURCE (without .in), @PRT_BINDIR@ replaced.
function(prt_install_unit source dir)
  prt_install_prefixed(unit_dir "${dir}")
  get_filename_component(name ${source} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  install(CODE "
    set(PRT_BINDIR \"${PRT_UNIT_BINDIR}\")
    set(unit \"${unit_dir}/${name}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${unit}\")
    configure_file(\"${source}\" \"\$ENV{DESTDIR}\${unit}\" @ONLY NO_SOURCE_PERMISSIONS)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
  " COMPONENT tools)
endfunction()
prt_install_unit(${PROJECT_SOURCE_DIR}/packaging/systemd/kvrmon.service.in ${PRT_INSTALL_SYSTEMDUSERUNITDIR})
prt_install_unit(${PROJECT_SOURCE_DIR}/packaging/systemd/prtlink-metrics.service.in ${PRT_INSTALL_SYSTEMDSYSTEMUNITDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/prtlink-metrics.timer
        DESTINATION ${PRT_INSTALL_SYSTEMDSYSTEMUNITDIR} COMPONENT tools)
# The state directory /run/prtlink (root, group dialout, 2770), made at boot by systemd and
# at once by the package's postinst.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tmpfiles.d/prtlink.conf
        DESTINATION ${PRT_INSTALL_TMPFILESDIR} COMPONENT common)

# --- the packages ------------------------------------------------------------------------------
# The first version whose libraries have the interface of this one: raise it to the new
# version when a library gains a call (never for a fix alone).
set(PRT_SHLIBS_SINCE 1.0.0)
# What every version of the link library shares, apart from it so that a libprtlink2 could
# be installed beside libprtlink1: the data files, the udev rule, the state directory.
prt_deb_package(common NAME libprtlink-common SECTION libs ARCH all MULTIARCH foreign
  SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/libprtlink-common/postinst
          ${PROJECT_SOURCE_DIR}/packaging/debian/libprtlink-common/postrm
  SUMMARY "link driver for serial financial document printers - common files"
  DESCRIPTION "The code-page and font files of the link driver libprtlink, a udev rule for USB
serial adapters and the driver's state directory /run/prtlink (made at boot by
systemd-tmpfiles, removed on purge).")
prt_deb_package(libprtlink NAME libprtlink1 SECTION libs LIBRARY prtlink MULTIARCH same
  DEPENDS common
  SUMMARY "link driver for serial financial document printers"
  DESCRIPTION "The shared library libprtlink: the printers' link protocol over a serial line
or an RFC 2217 port server (the Prt...X calls) and the driver state shared by
the processes that print.")
prt_deb_package(libprtapi NAME libprtapi1 SECTION libs LIBRARY prtapi MULTIARCH same
  DEPENDS libprtlink
  SUMMARY "application API for serial financial document printers"
  DESCRIPTION "The shared library libprtapi: the fifteen Prt... calls that applications make,
each passed to the link driver libprtlink.")
prt_deb_package(libkvr8260 NAME libkvr8260-1 SECTION libs LIBRARY KVR8260 prtsvc MULTIARCH same
  DEPENDS libprtapi
  SUMMARY "document library for serial financial document printers"
  DESCRIPTION "The shared library libKVR8260: whole documents from a print stream of text,
control bytes and escape sequences, with page starts, the paper wait, the
printer's events and the document monitor; beside it libprtsvc, the stack's own
services (completion-code classes, the diagnosis of a failed open, a read-only view
of the driver's state) for the document library, the tools, CUPS and Python.")
prt_deb_package(dev NAME libprtstack-dev SECTION libdevel MULTIARCH same
  DEPENDS libprtlink libprtapi libkvr8260
  SUMMARY "development files of the serial financial document printer stack"
  DESCRIPTION "Headers (prtcodes.h with the completion codes, their names and messages,
prtlink.h, prtapi.h, kvr8260.h), the libraries' development links, pkg-config
files and a CMake package for programs that use libprtlink, libprtapi or
libKVR8260.")
prt_deb_package(tools NAME prtstack-tools SECTION comm
  DEPENDS libprtapi libkvr8260
  SUGGESTS prometheus-node-exporter
  SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/prtstack-tools/postrm
  SUMMARY "tools for serial financial document printers"
  DESCRIPTION "prtctl drives a printer from the command line (status, printing, documents,
magnetic stripe, MICR, code pages), prttrace shows the driver's trace, and
kvrmon is the document monitor of libKVR8260, with a systemd user unit.")
prt_deb_package(emulator NAME prtsim SECTION comm
  SUMMARY "emulated serial financial document printer"
  DESCRIPTION "prtsim serves an emulated printer (print unit, magnetic stripe unit, MICR
reader) on an RFC 2217 network serial port or a pseudo-terminal, and draws the
printed pages as pictures: for trying the stack, and for tests.")
if(TARGET prtlink_backend)
  prt_deb_package(cups NAME printer-driver-prtlink SECTION text
    DEPENDS libkvr8260
    # The scheduler with its device and driver helpers (lpinfo -v runs cups-deviced) and
    # the clients that make and use the queue (lpadmin, lp), as Debian's drivers depend.
    EXTRA_DEPENDS cups cups-client
    SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/printer-driver-prtlink/postinst
            ${PROJECT_SOURCE_DIR}/packaging/debian/printer-driver-prtlink/postrm
    SUMMARY "CUPS driver for serial financial document printers"
    DESCRIPTION "The CUPS backend prtlink (device URIs prtlink:/1 to prtlink:/4), the filter
texttoprtlink (plain text to a print stream in the printer's code page) and a
PPD: a printer of the stack becomes a print queue that any program prints to.")
endif()
if(PRT_PYTHON_INSTALLED)
  # The package is for every architecture: the system's loader finds the libraries of the
  # packages it depends on, so _install.py (this build's library directory) stays out.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/drop_python_libdir.cmake)
  # The byte code Python writes beside the modules is compiled at installation and
  # removed before the modules go (py3compile, py3clean), as Debian's Python packages do.
  prt_deb_package(python NAME python3-prtstack SECTION python ARCH all
    DEPENDS libprtapi libkvr8260
    EXTRA_DEPENDS "python3:any"
    SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/python3-prtstack/postinst
            ${PROJECT_SOURCE_DIR}/packaging/debian/python3-prtstack/prerm
    SUMMARY "Python package for serial financial document printers"
    DESCRIPTION "The package prtstack: the printers and documents of libprtapi and libKVR8260
from Python, with exceptions that carry the completion codes, decoded statuses,
enums, prompts served by a Python callable and an asyncio form of the calls.")
endif()

# A package whose part this build lacks is no package at all: cpack stops, naming it,
# rather than leave it out unnoticed (check_complete.cmake), unless PRT_DEB_PARTIAL.
option(PRT_DEB_PARTIAL "Make the Debian packages even when this build lacks some of them" OFF)
set(PRT_DEB_MISSING)
if(NOT TARGET prtlink_backend)
  list(APPEND PRT_DEB_MISSING "printer-driver-prtlink (libcups was not found: libcups2-dev)")
endif()
if(NOT PRT_PYTHON_INSTALLED)
  list(APPEND PRT_DEB_MISSING "python3-prtstack (Python 3 was not found: python3)")
endif()
if(PRT_DEB_MISSING)
  string(JOIN "\n  " missing ${PRT_DEB_MISSING})
  message(WARNING "These Debian packages cannot be made from this build:\n  ${missing}\n"
                  "cpack will refuse to make the others unless -DPRT_DEB_PARTIAL=ON.")
endif()
set(CPACK_PRT_MISSING "${PRT_DEB_MISSING}")
set(CPACK_PRT_PARTIAL ${PRT_DEB_PARTIAL})
list(PREPEND CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/check_complete.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME prtstack)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "prtstack")
# Each package has a summary of its own (prt_deb_package): no common one to put first.
set(CPACK_PACKAGE_CONTACT "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE prtstack)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${PRT_DEB_COMPONENTS})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds our own libraries, which the packages that link them depend on by
# component, in the build tree (their information is in no installed package).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
foreach(lib prtlink prtapi prtsvc KVR8260)
  get_target_property(dir ${lib} BINARY_DIR)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${dir})
endforeach()
# The library packages carry shlibs files of their own (prt_deb_package LIBRARY) and the
# ldconfig trigger; the postinst and postrm that cpack writes for them, which only run
# ldconfig once more, come out after packaging, where the Multi-Arch fields go in
# (finish_packages.cmake).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/finish_packages.cmake)
set(CPACK_PRT_LIBRARY_PACKAGES ${PRT_DEB_LIBRARY_PACKAGES})
set(CPACK_PRT_MULTIARCH ${PRT_DEB_MULTIARCH})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
