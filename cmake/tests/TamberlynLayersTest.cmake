# The layering checks of cmake/TamberlynLayers.cmake on small trees made here, under WORK:
#   cmake -DWORK=<scratch folder> [-DGENERATOR=Ninja] -P cmake/tests/TamberlynLayersTest.cmake
# An include and a link above their floor fail with a message naming the file or target, what it
# reaches and the rule; the same trees without them pass. WORK is removed on every way out.
cmake_minimum_required(VERSION 3.25)
if(NOT WORK)
  message(FATAL_ERROR "Give a scratch folder: cmake -DWORK=<folder> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
get_filename_component(layers ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
if(NOT GENERATOR)
  set(GENERATOR "Unix Makefiles")
endif()
set(failures "")

# Runs a command; its exit status and everything it printed (joined on one line) come back.
function(run status output)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${out} ${err}")
  set(${status} ${result} PARENT_SCOPE)
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

# Records a failure unless `text` holds every one of the expected pieces.
function(expect_text what text)
  foreach(piece IN LISTS ARGN)
    string(FIND "${text}" "${piece}" at)
    if(at LESS 0)
      set(failures "${failures}\n${what}: no \"${piece}\" in: ${text}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(expect_status what status wanted text)
  if(wanted STREQUAL "fails" AND status EQUAL 0)
    set(failures "${failures}\n${what}: passed, but should have failed: ${text}" PARENT_SCOPE)
  elseif(wanted STREQUAL "passes" AND NOT status EQUAL 0)
    set(failures "${failures}\n${what}: failed, but should have passed: ${text}" PARENT_SCOPE)
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})

# --- includes ----------------------------------------------------------------------------------
set(tree ${WORK}/includes)
file(WRITE ${tree}/platform/foundation/Foundation.cpp "#include \"platform/foundation/Foundation.hpp\"\n")
file(WRITE ${tree}/platform/foundation/Foundation.hpp "#pragma once\n")
file(WRITE ${tree}/CorvantisCore/Core/Core.cpp
     "#include \"Core.hpp\"\n#include \"platform/foundation/Foundation.hpp\"\n")
file(WRITE ${tree}/CorvantisCore/Core/Core.hpp "#pragma once\n")
# Test code may use the test support of a lower floor.
file(WRITE ${tree}/CorvantisCore/Core/tests/CoreTests.cpp "#include \"platform/http/tests/HTTPTestServer.hpp\"\n")
# Any test may use the test support's ground part, and a higher part that stands on its floors.
file(WRITE ${tree}/CorvantisCore/Core/tests/SupportTests.cpp
     "#include \"tests/support/Child.hpp\"\n#include \"tests/support/core/PrivateEtc.hpp\"\n")
run(status output ${CMAKE_COMMAND} -DROOT=${tree} -P ${layers}/TamberlynCheckIncludes.cmake)
expect_status("a tree that keeps its floors" ${status} passes "${output}")

file(WRITE ${tree}/platform/foundation/Bundle.cpp
     "#include \"platform/foundation/Foundation.hpp\"\n#include \"Tamberlyn/Shell/TamberlynAppDelegate.hpp\"\n")
file(WRITE ${tree}/CorvantisCore/Core/Helpers.cpp "#include \"platform/http/tests/HTTPTestServer.hpp\"\n")
file(WRITE ${tree}/platform/http/tests/TrustTests.cpp "#include \"CorvantisCrypto/Certificates/tests/TestSupport.hpp\"\n")
file(WRITE ${tree}/platform/http/tests/SessionTests.cpp "#include \"tests/support/core/PrivateEtc.hpp\"\n")
run(status output ${CMAKE_COMMAND} -DROOT=${tree} -P ${layers}/TamberlynCheckIncludes.cmake)
expect_status("includes above their floors" ${status} fails "${output}")
expect_text("the application included by the foundation layer" "${output}"
  "4 include(s) above their floor"
  "platform/foundation/Bundle.cpp includes Tamberlyn/Shell/TamberlynAppDelegate.hpp (Tamberlyn/Shell), which its rule does not allow: platform/foundation may use nothing of the project")
expect_text("test support included by code" "${output}"
  "CorvantisCore/Core/Helpers.cpp includes platform/http/tests/HTTPTestServer.hpp (platform/http)"
  "Only test code reaches another module's tests/ and fuzz/ folders")
expect_text("a test reaching the support of a floor above" "${output}"
  "platform/http/tests/TrustTests.cpp includes CorvantisCrypto/Certificates/tests/TestSupport.hpp (CorvantisCrypto/Certificates)"
  "platform/http may use platform/foundation platform/dispatch")

expect_text("a test reaching a part of the test support above its floor" "${output}"
  "platform/http/tests/SessionTests.cpp includes tests/support/core/PrivateEtc.hpp (tests/support/core)"
  "The test support's tests/support/core is for test code that may use CorvantisCore/Core platform")

# --- links -------------------------------------------------------------------------------------
set(project ${WORK}/links)
file(WRITE ${project}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(LayeringCheck CXX)
find_package(Threads REQUIRED)
set(TAMBERLYN_TESTS OFF)
include(${layers}/Tamberlyn.cmake)
include(${layers}/TamberlynLayers.cmake)
add_subdirectory(platform/foundation)
add_subdirectory(Tamberlyn/Shell)
")
file(WRITE ${project}/platform/foundation/CMakeLists.txt "tamberlyn_module(DEPS \${FOUNDATION_DEPS})\n")
file(WRITE ${project}/platform/foundation/Foundation.cpp "int foundation() { return 1; }\n")
file(WRITE ${project}/Tamberlyn/Shell/CMakeLists.txt "tamberlyn_module(DEPS platform_foundation)\n")
file(WRITE ${project}/Tamberlyn/Shell/Shell.cpp "int shell() { return 2; }\n")

run(status output ${CMAKE_COMMAND} -S ${project} -B ${project}/build-good -G ${GENERATOR})
expect_status("a link down a floor" ${status} passes "${output}")
run(status output ${CMAKE_COMMAND} -S ${project} -B ${project}/build-bad -G ${GENERATOR} -DFOUNDATION_DEPS=Tamberlyn_Shell)
expect_status("a link up a floor" ${status} fails "${output}")
expect_text("the foundation layer linking the application" "${output}"
  "Layering: target platform_foundation (platform/foundation) links Tamberlyn_Shell (Tamberlyn/Shell), which its rule does not allow: platform/foundation may use nothing of the project")

file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "The layering checks did not do what they should:${failures}")
endif()
message(STATUS "The layering checks refuse includes and links above their floor, and pass the rest")
