# Run by cpack before it makes the packages: stops when this build lacks some of them
# (CPACK_PRT_MISSING, from the configuration), unless PRT_DEB_PARTIAL was set.
if(CPACK_PRT_MISSING AND NOT CPACK_PRT_PARTIAL)
  string(JOIN "\n  " missing ${CPACK_PRT_MISSING})
  message(FATAL_ERROR "This build cannot make every Debian package:\n  ${missing}\n"
                      "Install what is named and configure again, or configure with "
                      "-DPRT_DEB_PARTIAL=ON to make the others.")
endif()
