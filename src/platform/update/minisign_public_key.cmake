# halvern_minisign_public_key_text(<public_file> <out_var>): the text of a minisign public-key file in
# the program's form, "untrusted comment: minisign public key: <16 hex digits>\n<key line>\n".
#
# minisign prints the key id on the comment line as a number, without leading zeros (1 key in 16 has a
# shorter id), and without the colon after "key". So the id is taken from the key's own bytes: the key
# line is base64 of "Ed", the 8-byte id (little-endian) and the 32-byte key.
# Works in script mode too (cmake -P), which the key check of the tests uses.
function(halvern_minisign_public_key_text public_file out_var)
  file(STRINGS "${public_file}" public_lines)
  list(LENGTH public_lines line_count)
  if(NOT line_count EQUAL 2)
    message(FATAL_ERROR "${public_file} is not a minisign public-key file")
  endif()
  list(GET public_lines 0 comment_line)
  list(GET public_lines 1 key_line)
  string(LENGTH "${key_line}" key_line_length)
  if(NOT comment_line MATCHES "^untrusted comment: " OR NOT key_line MATCHES "^[A-Za-z0-9+/]+$"
     OR NOT key_line_length EQUAL 56)
    message(FATAL_ERROR "${public_file} is not a minisign public-key file")
  endif()

  find_program(HALVERN_BASE64 base64 REQUIRED)
  set(encoded_file "${public_file}.line")
  set(decoded_file "${public_file}.bin")
  file(WRITE "${encoded_file}" "${key_line}\n")
  execute_process(
    COMMAND "${HALVERN_BASE64}" -d "${encoded_file}"
    OUTPUT_FILE "${decoded_file}" RESULT_VARIABLE decode_result ERROR_QUIET)
  file(SIZE "${decoded_file}" decoded_size)
  if(NOT decode_result EQUAL 0 OR NOT decoded_size EQUAL 42)
    file(REMOVE "${encoded_file}" "${decoded_file}")
    message(FATAL_ERROR "${public_file} is not a minisign public-key file")
  endif()
  file(READ "${decoded_file}" algorithm LIMIT 2 HEX)
  file(READ "${decoded_file}" id_bytes OFFSET 2 LIMIT 8 HEX)  # only HEX reads bytes as they are
  file(REMOVE "${encoded_file}" "${decoded_file}")
  if(NOT algorithm STREQUAL "4564")  # "Ed"
    message(FATAL_ERROR "${public_file} is not an Ed25519 minisign public key")
  endif()

  # Most significant byte first, as minisign and the program print it.
  set(key_id "")
  foreach(offset RANGE 14 0 -2)
    string(SUBSTRING "${id_bytes}" ${offset} 2 byte)
    string(APPEND key_id "${byte}")
  endforeach()
  string(TOUPPER "${key_id}" key_id)
  set(${out_var} "untrusted comment: minisign public key: ${key_id}\n${key_line}\n" PARENT_SCOPE)
endfunction()
