# A target sees the folders of the source tree that it is given here, and no others: each
# target has a directory of its own under the build tree holding links to just those
# folders, on its include path in place of the source root. So "platform/clock.h" resolves
# for whatever links prt_platform, while "prtlink/state/shared.h" does not resolve for a
# tool: a shortcut into a library's private parts fails to compile.
#
#   prt_source_view(TARGET PUBLIC|PRIVATE|INTERFACE FOLDER...)
#   prt_folder_view(NAME FOLDER...)    the same for every target of the calling folder
#
# FOLDER is relative to the source root and may name a subfolder ("prtlink/state"), which
# then comes without the rest of its parent.
function(prt_make_view name out)
  set(view ${CMAKE_BINARY_DIR}/views/${name})
  foreach(folder ${ARGN})
    if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${folder})
      message(FATAL_ERROR "prt_make_view(${name}): no folder ${folder}")
    endif()
    get_filename_component(parent ${view}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT EXISTS ${view}/${folder})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${view}/${folder} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${view} PARENT_SCOPE)
endfunction()

function(prt_source_view target scope)
  prt_make_view(${target} view ${ARGN})
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${view}>)
endfunction()

macro(prt_folder_view name)
  prt_make_view(${name} prt_folder_view_dir ${ARGN})
  include_directories(${prt_folder_view_dir})
endmacro()
