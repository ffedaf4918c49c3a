# The include check of cmake/TamberlynLayers.cmake over a source tree, on its own:
#   cmake -DROOT=<source tree> -P cmake/TamberlynCheckIncludes.cmake
# Prints each include above its floor and fails when there is one.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "Give the source tree: cmake -DROOT=<folder> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/TamberlynLayers.cmake)
tamberlyn_check_includes(offences ${ROOT})
if(offences)
  list(LENGTH offences count)
  list(JOIN offences "\n" text)
  message(FATAL_ERROR "Layering: ${count} include(s) above their floor:\n${text}")
endif()
