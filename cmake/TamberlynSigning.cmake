# Code signing of the build's programs.
#
# The build tree has its own Ed25519 signing key, made once on first use:
#   ${TAMBERLYN_SIGNING_KEY}     the private key (0600, never leaves the build tree)
#   ${TAMBERLYN_SIGNING_ANCHOR}  its public half; installation puts it under
#                                $TAMBERLYN_SYSTEM_DIR/anchors/
#
# tamberlyn_sign_program(<target> IDENTIFIER <id> [TEAM <team>] [INFO <Info.plist>]
#                        [ENTITLEMENTS <plist>] [VERSION <version>])
#   Signs the executable <target> each time it links, writing <program>.signature beside it.
#   TEAM defaults to TAMBERLYN_SIGNING_TEAM; VERSION defaults to the INFO's CFBundleVersion.
include_guard(GLOBAL)

set(TAMBERLYN_SIGNING_TEAM "T4MB3RLYN0" CACHE STRING "Team identifier the build signs its programs with")
set(TAMBERLYN_SIGNING_DIR ${PROJECT_BINARY_DIR}/signing)
set(TAMBERLYN_SIGNING_KEY ${TAMBERLYN_SIGNING_DIR}/tamberlyn-build-key.pem)
set(TAMBERLYN_SIGNING_ANCHOR ${TAMBERLYN_SIGNING_DIR}/anchors/tamberlyn-build.pem)

# keygen keeps an existing key and only rewrites the anchor from it.
add_custom_command(OUTPUT ${TAMBERLYN_SIGNING_ANCHOR}
  BYPRODUCTS ${TAMBERLYN_SIGNING_KEY}
  COMMAND $<TARGET_FILE:tamberlyn-sign> keygen ${TAMBERLYN_SIGNING_KEY} ${TAMBERLYN_SIGNING_ANCHOR}
  DEPENDS tamberlyn-sign
  COMMENT "Signing key of the build tree"
  VERBATIM)
add_custom_target(tamberlyn_signing_key DEPENDS ${TAMBERLYN_SIGNING_ANCHOR})
add_dependencies(tamberlyn_signing_key tamberlyn-sign)

function(tamberlyn_sign_program target)
  cmake_parse_arguments(S "" "IDENTIFIER;TEAM;INFO;ENTITLEMENTS;VERSION" "" ${ARGN})
  if(NOT S_IDENTIFIER)
    message(FATAL_ERROR "tamberlyn_sign_program(${target}): IDENTIFIER is required")
  endif()
  if(NOT S_TEAM)
    set(S_TEAM ${TAMBERLYN_SIGNING_TEAM})
  endif()
  set(extra)
  if(S_INFO)
    list(APPEND extra --info ${S_INFO})
  endif()
  if(S_ENTITLEMENTS)
    list(APPEND extra --entitlements ${S_ENTITLEMENTS})
  endif()
  if(S_VERSION)
    list(APPEND extra --version ${S_VERSION})
  endif()
  add_dependencies(${target} tamberlyn_signing_key)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:tamberlyn-sign> sign ${TAMBERLYN_SIGNING_KEY} $<TARGET_FILE:${target}>
            --identifier ${S_IDENTIFIER} --team ${S_TEAM} ${extra}
    COMMENT "Signing ${target}"
    VERBATIM)
endfunction()
