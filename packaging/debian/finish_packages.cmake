# Run by cpack once the packages are made, for what its Debian generator cannot say:
#
# - The Multi-Arch field (CPACK_PRT_MULTIARCH: package:value ...).
# - The postinst and postrm that cpack writes into every package with a shared library,
#   taken out of the library packages (CPACK_PRT_LIBRARY_PACKAGES): they run ldconfig, which
#   the packages' ldconfig trigger already does once for all the packages installed
#   together. Anything else in such a script stops the build: it would be lost here.
foreach(deb ${CPACK_PACKAGE_FILES})
  get_filename_component(name ${deb} NAME)
  string(REGEX REPLACE "_.*" "" package ${name})
  set(multiarch)
  foreach(entry ${CPACK_PRT_MULTIARCH})
    if(entry MATCHES "^${package}:(.*)$")
      set(multiarch ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT multiarch AND NOT package IN_LIST CPACK_PRT_LIBRARY_PACKAGES)
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  if(multiarch)
    file(READ ${tree}/DEBIAN/control control)
    string(REGEX REPLACE "(\nArchitecture: [^\n]*\n)" "\\1Multi-Arch: ${multiarch}\n" control
           "\n${control}")
    string(SUBSTRING "${control}" 1 -1 control)
    file(WRITE ${tree}/DEBIAN/control "${control}")
  endif()
  if(package IN_LIST CPACK_PRT_LIBRARY_PACKAGES)
    foreach(script postinst postrm)
      if(NOT EXISTS ${tree}/DEBIAN/${script})
        continue()
      endif()
      file(STRINGS ${tree}/DEBIAN/${script} lines)
      list(FILTER lines EXCLUDE REGEX
           "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[ \t]*ldconfig|fi|[ \t]*)$")
      if(lines)
        message(FATAL_ERROR "${name}: the ${script} does more than run ldconfig: ${lines}")
      endif()
      file(REMOVE ${tree}/DEBIAN/${script})
    endforeach()
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
