# Build helpers shared by every folder.
#
# tamberlyn_module(DEPS <targets...> [SOURCES <extra files>])
#   Makes a static library from the *.cpp files of the current folder (recursively, leaving out
#   tests/, programs/ and fuzz/ folders). The target is named after the folder's path with "/" turned into
#   "_" (CorvantisCore/IP -> CorvantisCore_IP). Headers are included from the repository root:
#   #include "CorvantisCore/IP/IPAddress.hpp".
#   tests/*.cpp become <target>_tests (label unit); tests/root/*.cpp become <target>_root_tests
#   (label root); each test gets a timeout. Every test links the test-support library
#   (tamberlyn_test_support, tests/support).
#
# tamberlyn_add_subfolders()
#   Adds every direct sub-folder that has a CMakeLists.txt.
#
# tamberlyn_test(<name> LABEL <label> SOURCES <files...> DEPS <targets...> [TIMEOUT <s>])
#   A GoogleTest executable registered with CTest. With TAMBERLYN_TESTS off the target is only
#   declared (never built, no GoogleTest), so folders can still set its properties.
#
# tamberlyn_fuzzer(NAME <name> SOURCES <files...> DEPS <targets...>)    (TAMBERLYN_FUZZ only)
#   A libFuzzer executable <name>_fuzzer, built into <build>/fuzz/. Its seed corpus is the folder
#   fuzz/corpus/<Name>/ beside the module and its dictionary fuzz/<Name>.dict if there is one,
#   <Name> being the first source's name without "Fuzzer.cpp" (or <name> itself). Every fuzzer
#   is listed in <build>/fuzzers.txt (name, executable, corpus, dictionary; tab-separated) for
#   tools/fuzz.sh, and the target "fuzzers" builds them all.

set(TAMBERLYN_DEFAULT_TEST_TIMEOUT 60)

function(tamberlyn_target_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(tamberlyn_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      get_filename_component(leaf ${child} NAME)
      if(NOT leaf STREQUAL "tests")
        add_subdirectory(${child})
      endif()
    endif()
  endforeach()
endfunction()

function(tamberlyn_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${TAMBERLYN_DEFAULT_TEST_TIMEOUT})
  endif()
  if(NOT TAMBERLYN_TESTS)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_DEPS})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} tamberlyn_test_support GTest::gtest GTest::gmock GTest::gtest_main
                                      Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    TAMBERLYN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TAMBERLYN_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TAMBERLYN_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()

function(tamberlyn_module)
  cmake_parse_arguments(M "" "TIMEOUT" "DEPS;SOURCES;TEST_DEPS" ${ARGN})
  tamberlyn_target_name(target)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "/(tests|programs|fuzz)/")
  list(APPEND sources ${M_SOURCES})
  if(NOT sources)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${stub} "// This library has no code of its own yet.\n")
    set(sources ${stub})
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads)
  target_compile_definitions(${target} PRIVATE TAMBERLYN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(TAMBERLYN_MODULE_TARGET ${target} PARENT_SCOPE)

  file(GLOB unit_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(unit_tests)
    tamberlyn_test(${target}_tests LABEL unit SOURCES ${unit_tests} DEPS ${target} ${M_TEST_DEPS} TIMEOUT ${M_TIMEOUT})
  endif()
  file(GLOB root_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/root/*.cpp)
  if(root_tests)
    tamberlyn_test(${target}_root_tests LABEL root SOURCES ${root_tests} DEPS ${target} ${M_TEST_DEPS} TIMEOUT ${M_TIMEOUT})
  endif()
endfunction()

if(TAMBERLYN_FUZZ)
  add_custom_target(fuzzers)
  set_property(GLOBAL PROPERTY TAMBERLYN_FUZZERS "")

  function(tamberlyn_fuzzer)
    cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
    if(NOT F_NAME OR NOT F_SOURCES)
      message(FATAL_ERROR "tamberlyn_fuzzer: NAME and SOURCES are required")
    endif()
    set(target ${F_NAME}_fuzzer)
    add_executable(${target} ${F_SOURCES})
    target_link_libraries(${target} PRIVATE ${F_DEPS} Threads::Threads)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    add_dependencies(fuzzers ${target})

    list(GET F_SOURCES 0 first)
    get_filename_component(stem ${first} NAME)
    string(REGEX REPLACE "Fuzzer\\.[a-z]+$" "" stem "${stem}")
    set(corpus "")
    set(dict "")
    foreach(candidate ${stem} ${F_NAME})
      if(NOT corpus AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${candidate})
        set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${candidate})
      endif()
      if(NOT dict AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${candidate}.dict)
        set(dict ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${candidate}.dict)
      endif()
    endforeach()
    if(NOT corpus)
      message(FATAL_ERROR "tamberlyn_fuzzer(${F_NAME}): no seed corpus in fuzz/corpus/${stem}/")
    endif()
    set_property(GLOBAL APPEND PROPERTY TAMBERLYN_FUZZERS
      "${F_NAME}\t${PROJECT_BINARY_DIR}/fuzz/${target}\t${corpus}\t${dict}")
  endfunction()

  function(_tamberlyn_write_fuzzer_list)
    get_property(entries GLOBAL PROPERTY TAMBERLYN_FUZZERS)
    list(SORT entries)
    set(text "")
    foreach(entry ${entries})
      string(APPEND text "${entry}\n")
    endforeach()
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers.txt CONTENT "${text}")
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tamberlyn_write_fuzzer_list)
endif()
