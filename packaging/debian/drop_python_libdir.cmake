# Run by cpack once the components are staged: the package python3-prtstack carries no
# _install.py, which names the library directory of one build (and one architecture).
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.py")
list(FILTER staged INCLUDE REGEX "/prtstack/_install\\.py$")
foreach(file ${staged})
  message(STATUS "Left out of the Debian package: ${file}")
  file(REMOVE ${file})
endforeach()
