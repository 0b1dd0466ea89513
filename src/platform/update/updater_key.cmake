# The updater's public key as the program carries it: the base64 (152 characters) of a minisign
# public-key file of 114 bytes, two lines of 56 characters each ending in a line feed.
#
# When HALVERN_UPDATER_PUBKEY is set (release builds), that key is used as given. Otherwise a
# development key pair is made once per build folder in ${CMAKE_BINARY_DIR}/dev-keys/, so that a
# development build can verify packages that scripts/release signs with the matching secret key.
# The secret key never leaves the build folder.
#
# Sets HALVERN_EFFECTIVE_UPDATER_PUBKEY and HALVERN_UPDATER_DEV_SECRET_KEY (empty for release keys) in
# the cache, so every folder of the build sees them; safe to include more than once.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/minisign_public_key.cmake)

function(halvern_resolve_updater_pubkey)
  if(NOT HALVERN_UPDATER_PUBKEY STREQUAL "")
    string(LENGTH "${HALVERN_UPDATER_PUBKEY}" key_length)
    if(NOT key_length EQUAL 152)
      message(FATAL_ERROR "HALVERN_UPDATER_PUBKEY must be the 152-character base64 of a minisign public-key file")
    endif()
    set(HALVERN_EFFECTIVE_UPDATER_PUBKEY "${HALVERN_UPDATER_PUBKEY}" CACHE INTERNAL "updater public key in use")
    set(HALVERN_UPDATER_DEV_SECRET_KEY "" CACHE INTERNAL "secret key of the development updater key pair")
    return()
  endif()

  set(key_dir "${CMAKE_BINARY_DIR}/dev-keys")
  set(public_file "${key_dir}/halvern-updater.pub")
  set(secret_file "${key_dir}/halvern-updater.key")
  if(NOT EXISTS "${public_file}" OR NOT EXISTS "${secret_file}")
    find_program(HALVERN_MINISIGN minisign REQUIRED)
    file(MAKE_DIRECTORY "${key_dir}")
    file(CHMOD "${key_dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(
      COMMAND "${HALVERN_MINISIGN}" -G -f -W -p "${public_file}" -s "${secret_file}"
      RESULT_VARIABLE generate_result
      OUTPUT_QUIET ERROR_VARIABLE generate_error)
    if(NOT generate_result EQUAL 0)
      message(FATAL_ERROR "minisign could not make the development updater key pair: ${generate_error}")
    endif()
    message(STATUS "Made the development updater key pair in ${key_dir}")
  endif()

  # The file is rewritten in the program's form, which base64 turns into the compiled-in key.
  halvern_minisign_public_key_text("${public_file}" public_text)
  file(WRITE "${public_file}" "${public_text}")

  find_program(HALVERN_BASE64 base64 REQUIRED)
  execute_process(
    COMMAND "${HALVERN_BASE64}" -w0 "${public_file}"
    OUTPUT_VARIABLE encoded RESULT_VARIABLE encode_result)
  string(LENGTH "${encoded}" encoded_length)
  if(NOT encode_result EQUAL 0 OR NOT encoded_length EQUAL 152)
    message(FATAL_ERROR "could not encode ${public_file}")
  endif()
  set(HALVERN_EFFECTIVE_UPDATER_PUBKEY "${encoded}" CACHE INTERNAL "updater public key in use")
  set(HALVERN_UPDATER_DEV_SECRET_KEY "${secret_file}" CACHE INTERNAL "secret key of the development updater key pair")
endfunction()

halvern_resolve_updater_pubkey()
