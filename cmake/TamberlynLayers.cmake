# The floors of the project and what each module may use (docs/LAYOUT.md explains them).
#
# Every configure checks that no target links, and no source includes, anything above its floor;
# an offence is a configure error naming the target or file, what it reaches and the rule. The
# include check also runs as the unit test "layering_includes" (cmake -P
# cmake/TamberlynCheckIncludes.cmake), since editing an include does not configure again.
#
# A rule is "<folder> : <floors it may use> [| <floors its tests may also use>]". A floor is a
# folder; it covers the folders below it that have no rule of their own. A file or target belongs
# to the rule of the longest folder that holds it (a target: its first source, when that lies in
# the folder that defines the target, else that folder). Code under a tests/ or fuzz/ folder is
# test code: it may also use its rule's test floors, TAMBERLYN_LAYER_TEST_SUPPORT and those parts
# of TAMBERLYN_LAYER_TEST_SUPPORT_PARTS whose floors it may use, and it alone may include another
# module's tests/ or fuzz/ folders, of floors it may use.
include_guard(GLOBAL)

# Floors many rules name, written out as text.
set(_core "CorvantisCore platform")
set(_crypto "CorvantisCrypto CorvantisCore platform")
set(_app_ground "com_corvantis_TamberlynHelper/Shared ${_crypto}")
set(_app_below "Tamberlyn/Shell Tamberlyn/Connections Tamberlyn/OpenVPN Tamberlyn/StatusMenu Tamberlyn/Windows \
Tamberlyn/Preferences ${_app_ground}")
set(_app_tests "com_corvantis_TamberlynHelper")

set(TAMBERLYN_LAYERS
  # platform/: the stand-ins, the ground floor.
  "platform/foundation :"
  "platform/dispatch :"
  "platform/net :"
  "platform/eventloop :"
  "platform/security : platform/foundation"
  "platform/crash : platform/foundation"
  "platform/notifications : platform/dispatch"
  "platform/sysconfig : platform/foundation platform/dispatch"
  "platform/http : platform/foundation platform/dispatch"
  "platform/ui : platform/foundation platform/dispatch | platform/ui/gtk"
  "platform/ui/gtk : platform/ui platform/foundation platform/dispatch"
  "platform/web : platform/ui/gtk platform/ui platform/foundation platform/dispatch | platform/http"
  "platform/openvpn : platform/foundation platform/net"
  "platform/launch : platform/foundation platform/security"
  "platform/netfilter : platform/foundation platform/dispatch platform/security platform/launch"
  # The installer program saves the filter configuration too.
  "platform/launch/programs : platform/launch platform/netfilter platform/foundation platform/dispatch platform/security"
  "platform/ipc : platform/foundation platform/dispatch platform/security platform/launch"
  "platform/update : platform/ui platform/http platform/foundation platform/dispatch"
  # CorvantisCore/
  "CorvantisCore/Core : platform"
  "CorvantisCore/IP : CorvantisCore/Core platform"
  "CorvantisCore/Configuration : CorvantisCore/Core CorvantisCore/IP platform"
  "CorvantisCore/Sockets : CorvantisCore/Core CorvantisCore/IP platform"
  # CorvantisCrypto/
  "CorvantisCrypto/Certificates : ${_core}"
  "CorvantisCrypto/PKI : CorvantisCrypto/Certificates ${_core}"
  "CorvantisCrypto/TLS : CorvantisCrypto/Certificates CorvantisCrypto/PKI ${_core}"
  # helper-networking/ and obfuscation/: beside each other, under the helper.
  "helper-networking/Buffer : ${_crypto}"
  "helper-networking/Configuration : helper-networking/Buffer ${_crypto}"
  "helper-networking/Platform : helper-networking/Buffer ${_crypto}"
  "helper-networking/Addresses : helper-networking/Buffer helper-networking/Platform ${_crypto}"
  "helper-networking/Sockets : helper-networking/Buffer helper-networking/Addresses ${_crypto}"
  "helper-networking/Security : helper-networking/Buffer helper-networking/Sockets ${_crypto}"
  "helper-networking/Interfaces : helper-networking/Buffer helper-networking/Platform helper-networking/Addresses helper-networking/Configuration ${_crypto}"
  "helper-networking/Tunnel : helper-networking/Buffer helper-networking/Platform helper-networking/Addresses helper-networking/Sockets helper-networking/Security helper-networking/Interfaces ${_crypto}"
  "obfuscation/core : ${_crypto}"
  "obfuscation/crypto : obfuscation/core ${_crypto}"
  "obfuscation/io : obfuscation/core ${_crypto}"
  "obfuscation/socks : obfuscation/io obfuscation/core ${_crypto}"
  "obfuscation/transports : obfuscation/io obfuscation/crypto obfuscation/core ${_crypto} | tests/fixtures obfuscation/runtime obfuscation/protocols"
  "obfuscation/protocols : obfuscation/transports obfuscation/core ${_crypto}"
  "obfuscation/runtime : obfuscation/protocols obfuscation/socks obfuscation/io obfuscation/core ${_crypto} | obfuscation/transports obfuscation/crypto tests/fixtures"
  "obfuscation/service : obfuscation/runtime obfuscation/protocols obfuscation/io obfuscation/core ${_crypto}"
  "obfuscation/bench : obfuscation/runtime obfuscation/transports obfuscation/crypto obfuscation/core tests/fixtures ${_crypto}"
  "tests/fixtures : obfuscation/io obfuscation/core ${_crypto}"
  # network-extension/ and com_corvantis_TamberlynHelper/
  "network-extension : ${_crypto}"
  "com_corvantis_TamberlynHelper/Shared : ${_crypto}"
  "com_corvantis_TamberlynHelper/DNS : ${_crypto}"
  "com_corvantis_TamberlynHelper/Helper : com_corvantis_TamberlynHelper/Shared com_corvantis_TamberlynHelper/DNS helper-networking obfuscation ${_crypto}"
  # Tamberlyn/: Shell; Connections; OpenVPN; StatusMenu and Windows beside each other (the details
  # window's tests stand on the status menu's tree); App on them; the program on App.
  "Tamberlyn/Shell : ${_app_ground} | ${_app_tests}"
  "Tamberlyn/Connections : Tamberlyn/Shell ${_app_ground} | ${_app_tests}"
  "Tamberlyn/OpenVPN : Tamberlyn/WebAuth/FIDO Tamberlyn/WebAuth/Requester Tamberlyn/Connections Tamberlyn/Shell ${_app_ground} | ${_app_tests}"
  "Tamberlyn/StatusMenu : Tamberlyn/OpenVPN Tamberlyn/Connections Tamberlyn/Shell ${_app_ground} | ${_app_tests}"
  "Tamberlyn/Windows : Tamberlyn/OpenVPN Tamberlyn/Connections Tamberlyn/Shell ${_app_ground} | ${_app_tests} Tamberlyn/StatusMenu"
  # The preferences' building blocks, beside the windows.
  "Tamberlyn/Preferences : Tamberlyn/OpenVPN Tamberlyn/Connections Tamberlyn/Shell ${_app_ground} | ${_app_tests}"
  # Security-key requests and answers: on the shell (gzip), beside the application's libraries.
  "Tamberlyn/WebAuth/FIDO : Tamberlyn/Shell ${_crypto}"
  # The connection editor's views: on the windows and prompts and the preferences' cells, beside
  # the status menu.
  "Tamberlyn/Editor : Tamberlyn/Windows Tamberlyn/Preferences Tamberlyn/OpenVPN Tamberlyn/Connections Tamberlyn/Shell ${_app_ground} | ${_app_tests}"
  # The security-key window above the prompt windows, handed to the connection by the application.
  "Tamberlyn/WebAuth/SecurityKey : Tamberlyn/WebAuth/FIDO ${_app_below} | ${_app_tests}"
  # The settings window and its panes: they open the editor and the importers.
  "Tamberlyn/PreferencesWindow : Tamberlyn/Editor Tamberlyn/Importers ${_app_below} | ${_app_tests}"
  "Tamberlyn/App : Tamberlyn/PreferencesWindow Tamberlyn/Editor Tamberlyn/Importers Tamberlyn/WebAuth/SecurityKey Tamberlyn/WebAuth/FIDO ${_app_below} | ${_app_tests}"
  # Web logins: the requesters' interface on the connections; the importer's declaration on it;
  # the login window above both and the OpenVPN connection whose results it hands over.
  "Tamberlyn/WebAuth/Requester : Tamberlyn/Connections Tamberlyn/Shell com_corvantis_TamberlynHelper/Shared ${_crypto}"
  # The importer's tests run its web window, which it reaches through an installed maker.
  "Tamberlyn/Importers : Tamberlyn/WebAuth/Requester ${_app_below} | Tamberlyn/WebAuth/Login ${_app_tests}"
  "Tamberlyn/WebAuth/Login : Tamberlyn/Importers Tamberlyn/WebAuth/Requester ${_app_below} | ${_app_tests}"
  "Tamberlyn/programs : Tamberlyn/App Tamberlyn/Editor Tamberlyn/WebAuth/Login Tamberlyn/Importers Tamberlyn/WebAuth/Requester ${_app_below}"
  # The top: the end-to-end tests and the main job's run (tools/run), made of everything below.
  "tests/e2e : Tamberlyn com_corvantis_TamberlynHelper helper-networking obfuscation network-extension ${_crypto}"
  "tools/run : tests/e2e Tamberlyn com_corvantis_TamberlynHelper ${_crypto}"
  # The test-support library (tests/support): its ground part stands on platform/ and serves any
  # test; each higher part serves the test code whose floors hold every floor it stands on.
  "tests/support : platform"
  "tests/support/core : CorvantisCore/Core platform"
  "tests/support/helper : com_corvantis_TamberlynHelper/Helper platform"
  # The application's fakes and fixtures, by the floor each stands on.
  "tests/support/app : Tamberlyn/Shell ${_app_ground}"
  "tests/support/app/connections : Tamberlyn/Connections Tamberlyn/Shell ${_app_ground}"
  "tests/support/app/statusmenu : Tamberlyn/StatusMenu Tamberlyn/OpenVPN Tamberlyn/Connections Tamberlyn/Shell ${_app_ground}"
  "tests/support/app/windows : Tamberlyn/Windows Tamberlyn/OpenVPN Tamberlyn/Connections Tamberlyn/Shell ${_app_ground}"
  # Netlink answers built byte by byte: no code of the project, for the readers' tests anywhere.
  "tests/support/netlink :"
)
# Whatever test code may use, at any floor.
set(TAMBERLYN_LAYER_TEST_SUPPORT tests/support tests/support/netlink)
# The higher parts of the test-support library.
set(TAMBERLYN_LAYER_TEST_SUPPORT_PARTS tests/support/core tests/support/helper tests/support/app
    tests/support/app/connections tests/support/app/statusmenu tests/support/app/windows)
# Folders whose code counts as test code: the main job's run is made of the tests' support.
set(TAMBERLYN_LAYER_TEST_FOLDERS tools/run)

# --- reading the rules -----------------------------------------------------------------------

# Sets TL_KEYS (longest first) and, per key K, TL_USES_K and TL_TESTS_K.
macro(_tamberlyn_layer_rules)
  if(NOT TL_KEYS)
    set(_tl_keys "")
    set(_tl_longest 0)
    foreach(_tl_rule IN LISTS TAMBERLYN_LAYERS)
      string(REGEX MATCH "^([^ :]+) *:([^|]*)\\|?(.*)$" _tl_matched "${_tl_rule}")
      if(NOT _tl_matched)
        message(FATAL_ERROR "cmake/TamberlynLayers.cmake: a rule must read '<folder> : <floors> [| <test floors>]', not '${_tl_rule}'")
      endif()
      separate_arguments(TL_USES_${CMAKE_MATCH_1} UNIX_COMMAND "${CMAKE_MATCH_2}")
      separate_arguments(TL_TESTS_${CMAKE_MATCH_1} UNIX_COMMAND "${CMAKE_MATCH_3}")
      list(APPEND _tl_keys ${CMAKE_MATCH_1})
      string(LENGTH "${CMAKE_MATCH_1}" _tl_length)
      if(_tl_length GREATER _tl_longest)
        set(_tl_longest ${_tl_length})
      endif()
    endforeach()
    # Longest first, so that the first key that holds a path is its rule.
    set(TL_KEYS "")
    foreach(_tl_length RANGE ${_tl_longest} 1 -1)
      foreach(_tl_key IN LISTS _tl_keys)
        string(LENGTH "${_tl_key}" _tl_keyLength)
        if(_tl_keyLength EQUAL _tl_length)
          list(APPEND TL_KEYS ${_tl_key})
        endif()
      endforeach()
    endforeach()
  endif()
endmacro()

# True in `out` when `path` is `folder` or lies below it (folders are plain names: no regex
# characters but "-", which means itself outside brackets).
macro(_tamberlyn_layer_under out path folder)
  if("${path}" MATCHES "^${folder}(/|$)")
    set(${out} TRUE)
  else()
    set(${out} FALSE)
  endif()
endmacro()

# The rule of a path relative to the project's root, or "" when none holds it; remembered.
macro(_tamberlyn_layer_lookup out path)
  if(NOT DEFINED "TL_OF_${path}")
    set("TL_OF_${path}" "")
    foreach(_key IN LISTS TL_KEYS)
      if("${path}" MATCHES "^${_key}(/|$)")
        set("TL_OF_${path}" "${_key}")
        break()
      endif()
    endforeach()
  endif()
  set(${out} "${TL_OF_${path}}")
endmacro()

function(tamberlyn_layer_of out path)
  _tamberlyn_layer_rules()
  _tamberlyn_layer_lookup(key "${path}")
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

# Whether a path is test code: a tests/ or fuzz/ folder anywhere on it, or a test folder.
macro(_tamberlyn_layer_is_test out path)
  set(${out} FALSE)
  if("/${path}" MATCHES "/(tests|fuzz)/")
    set(${out} TRUE)
  endif()
  foreach(_folder IN LISTS TAMBERLYN_LAYER_TEST_FOLDERS)
    if("${path}" MATCHES "^${_folder}/")
      set(${out} TRUE)
    endif()
  endforeach()
endmacro()

# Checks one arrow from code of rule `from` (test code when `test`) to `to`, a path of rule
# `toKey`; an empty `out` when it is allowed, else the rule it breaks.
function(tamberlyn_layer_check out from test to toKey)
  _tamberlyn_layer_rules()
  set(${out} "" PARENT_SCOPE)
  if(toKey STREQUAL from)
    return()
  endif()
  set(floors ${TL_USES_${from}})
  if(test)
    list(APPEND floors ${TL_TESTS_${from}} ${TAMBERLYN_LAYER_TEST_SUPPORT})
  endif()
  # Another module's tests and fuzz targets are for test code only.
  string(LENGTH "${toKey}" keyLength)
  string(SUBSTRING "${to}" ${keyLength} -1 rest)
  _tamberlyn_layer_is_test(reachesTests "${rest}")
  set(allowed FALSE)
  if(toKey IN_LIST TAMBERLYN_LAYER_TEST_SUPPORT_PARTS)
    # A higher part of the test support: test code reaches it when it may use all the part uses.
    set(allowed ${test})
    foreach(partFloor IN LISTS TL_USES_${toKey})
      _tamberlyn_layer_under(reached "${partFloor}" "${from}")
      foreach(floor IN LISTS floors)
        _tamberlyn_layer_under(inside "${partFloor}" "${floor}")
        if(inside)
          set(reached TRUE)
        endif()
      endforeach()
      if(NOT reached)
        set(allowed FALSE)
      endif()
    endforeach()
  elseif(NOT reachesTests OR test)
    foreach(floor IN LISTS floors)
      _tamberlyn_layer_under(inside "${toKey}" "${floor}")
      if(inside)
        set(allowed TRUE)
        break()
      endif()
    endforeach()
  endif()
  if(allowed)
    return()
  endif()
  if(TL_USES_${from})
    list(JOIN TL_USES_${from} " " uses)
  else()
    set(uses "nothing of the project")
  endif()
  set(rule "${from} may use ${uses}")
  if(TL_TESTS_${from})
    list(JOIN TL_TESTS_${from} " " tests)
    string(APPEND rule ", and its tests also ${tests}")
  endif()
  if(toKey IN_LIST TAMBERLYN_LAYER_TEST_SUPPORT_PARTS)
    list(JOIN TL_USES_${toKey} " " partUses)
    string(APPEND rule ". The test support's ${toKey} is for test code that may use ${partUses}")
  endif()
  if(reachesTests AND NOT test)
    string(APPEND rule ". Only test code reaches another module's tests/ and fuzz/ folders")
  endif()
  set(${out} "${rule} (cmake/TamberlynLayers.cmake)" PARENT_SCOPE)
endfunction()

# --- the include check -------------------------------------------------------------------------

# Every quoted include of the C and C++ sources under `root`, checked; the offences go to `out`
# (one message each).
function(tamberlyn_check_includes out root)
  _tamberlyn_layer_rules()
  set(tops "")
  foreach(key IN LISTS TL_KEYS)
    string(REGEX REPLACE "/.*" "" top "${key}")
    list(APPEND tops ${top})
  endforeach()
  list(REMOVE_DUPLICATES tops)
  set(patterns "")
  foreach(top IN LISTS tops)
    list(APPEND patterns ${root}/${top}/*.cpp ${root}/${top}/*.hpp ${root}/${top}/*.c ${root}/${top}/*.h)
  endforeach()
  file(GLOB_RECURSE files RELATIVE ${root} ${patterns})
  list(SORT files)
  set(offences "")
  foreach(file IN LISTS files)
    _tamberlyn_layer_lookup(from "${file}")
    if(NOT from)
      list(APPEND offences "${file} has no floor: give its folder a rule (cmake/TamberlynLayers.cmake)")
      continue()
    endif()
    _tamberlyn_layer_is_test(test "${file}")
    file(STRINGS ${root}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    get_filename_component(folder "${file}" DIRECTORY)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
      string(REGEX REPLACE "/.*" "" top "${included}")
      if(NOT top IN_LIST tops OR NOT included MATCHES "/")
        # Relative to the including file: resolved, it names the file's own folder or one near it.
        cmake_path(APPEND folder "${included}" OUTPUT_VARIABLE resolved)
        cmake_path(NORMAL_PATH resolved)
        set(included "${resolved}")
      endif()
      _tamberlyn_layer_lookup(toKey "${included}")
      if(NOT toKey OR toKey STREQUAL from)
        continue()
      endif()
      tamberlyn_layer_check(broken "${from}" ${test} "${included}" "${toKey}")
      if(broken)
        list(APPEND offences "${file} includes ${included} (${toKey}), which its rule does not allow: ${broken}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${offences}" PARENT_SCOPE)
endfunction()

# --- the link check ----------------------------------------------------------------------------

# The rule of a target defined in this build, as the header says; "" for a target outside the
# project's folders.
function(_tamberlyn_layer_of_target out target)
  get_target_property(definedIn ${target} SOURCE_DIR)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${definedIn})
  set(path "${folder}")
  get_target_property(sources ${target} SOURCES)
  if(sources)
    list(GET sources 0 first)
    cmake_path(ABSOLUTE_PATH first BASE_DIRECTORY ${definedIn} NORMALIZE OUTPUT_VARIABLE first)
    file(RELATIVE_PATH firstPath ${PROJECT_SOURCE_DIR} ${first})
    _tamberlyn_layer_under(inside "${firstPath}" "${folder}")
    if(inside OR folder STREQUAL "")
      set(path "${firstPath}")
    endif()
  endif()
  tamberlyn_layer_of(key "${path}")
  _tamberlyn_layer_is_test(test "${path}")
  set(${out} "${key};${test};${path}" PARENT_SCOPE)
endfunction()

function(_tamberlyn_layer_targets out directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _tamberlyn_layer_targets(more ${child})
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# Every library and executable of the build against the rules; each offence is a configure error.
function(tamberlyn_check_links)
  _tamberlyn_layer_targets(targets ${PROJECT_SOURCE_DIR})
  set(linkable "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "LIBRARY$|^EXECUTABLE$")
      list(APPEND linkable ${target})
      _tamberlyn_layer_of_target(place_${target} ${target})
    endif()
  endforeach()
  foreach(target IN LISTS linkable)
    list(GET place_${target} 0 from)
    list(GET place_${target} 1 test)
    list(GET place_${target} 2 path)
    if(NOT from)
      message(SEND_ERROR "Layering: target ${target} (${path}) has no floor: give its folder a rule (cmake/TamberlynLayers.cmake)")
      continue()
    endif()
    set(dependencies "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(items ${target} ${property})
      if(items)
        list(APPEND dependencies ${items})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES dependencies)
    foreach(dependency IN LISTS dependencies)
      if(NOT DEFINED place_${dependency})
        continue()  # imported, a system library, a generator expression
      endif()
      list(GET place_${dependency} 0 toKey)
      list(GET place_${dependency} 2 toPath)
      if(NOT toKey)
        continue()  # reported as a target of its own
      endif()
      tamberlyn_layer_check(broken "${from}" ${test} "${toPath}" "${toKey}")
      if(broken)
        message(SEND_ERROR "Layering: target ${target} (${from}) links ${dependency} (${toKey}), which its rule does not allow: ${broken}")
      endif()
    endforeach()
  endforeach()
endfunction()

# --- at configure ------------------------------------------------------------------------------

_tamberlyn_layer_rules()
if(NOT CMAKE_SCRIPT_MODE_FILE)
  tamberlyn_check_includes(_tamberlyn_include_offences ${PROJECT_SOURCE_DIR})
  foreach(offence IN LISTS _tamberlyn_include_offences)
    message(SEND_ERROR "Layering: ${offence}")
  endforeach()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tamberlyn_check_links)
  if(TAMBERLYN_TESTS)
    # The include check again at test time, since editing an include configures nothing.
    add_test(NAME layering_includes
             COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/TamberlynCheckIncludes.cmake)
    # Both checks refuse what they should, on small trees of their own.
    add_test(NAME layering_checks_refuse_upward_arrows
             COMMAND ${CMAKE_COMMAND} -DWORK=${PROJECT_BINARY_DIR}/layering-check-test -DGENERATOR=${CMAKE_GENERATOR}
                     -P ${CMAKE_CURRENT_LIST_DIR}/tests/TamberlynLayersTest.cmake)
    # docs/LAYOUT.md's table of the application's rooms says what the rules say.
    add_test(NAME layering_table_matches_rules
             COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/TamberlynLayoutTable.cmake)
    set_tests_properties(layering_includes layering_checks_refuse_upward_arrows layering_table_matches_rules
                         PROPERTIES LABELS unit TIMEOUT 60)
  endif()
endif()
