# cmake -DMINISIGN=<minisign> -DWORK_DIR=<folder> -DKEYS=<n> -P updater_key_test.cmake
#
# Makes many throwaway key pairs, as fresh build folders do, and checks that each one turns into the
# program's form with the id minisign printed, zero-padded to 16 digits. About 1 id in 16 is short, so
# the loop meets several.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../../src/platform/update/minisign_public_key.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(short_ids 0)
foreach(i RANGE 1 ${KEYS})
  set(public_file "${WORK_DIR}/key.pub")
  execute_process(
    COMMAND "${MINISIGN}" -G -f -W -p "${public_file}" -s "${WORK_DIR}/key.key"
    RESULT_VARIABLE generate_result OUTPUT_QUIET ERROR_VARIABLE generate_error)
  if(NOT generate_result EQUAL 0)
    message(FATAL_ERROR "minisign -G failed: ${generate_error}")
  endif()
  file(STRINGS "${public_file}" lines)
  list(GET lines 0 printed_comment)
  list(GET lines 1 key_line)
  string(REGEX MATCH "[0-9A-F]+$" printed_id "${printed_comment}")
  string(LENGTH "${printed_id}" printed_length)
  if(printed_length LESS 16)
    math(EXPR short_ids "${short_ids} + 1")
  endif()
  set(expected_id "0000000000000000${printed_id}")
  string(LENGTH "${expected_id}" expected_length)
  math(EXPR start "${expected_length} - 16")
  string(SUBSTRING "${expected_id}" ${start} 16 expected_id)

  halvern_minisign_public_key_text("${public_file}" text)
  set(expected "untrusted comment: minisign public key: ${expected_id}\n${key_line}\n")
  if(NOT text STREQUAL expected)
    message(FATAL_ERROR "key ${i} (minisign printed ${printed_id}):\n${text}\nexpected:\n${expected}")
  endif()
  string(LENGTH "${text}" text_length)
  if(NOT text_length EQUAL 114)
    message(FATAL_ERROR "key ${i}: the key file is ${text_length} bytes, not 114")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "${KEYS} key pairs, ${short_ids} with a short printed id")
