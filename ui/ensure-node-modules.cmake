# Runs `npm ci` only when node_modules was installed from another lock file
# (the same stamp that scripts/setup keeps).
set(stamp "${UI_DIR}/node_modules/.halvern-lock")
set(lock "${UI_DIR}/package-lock.json")
set(fresh FALSE)
if(EXISTS "${stamp}")
  file(SHA256 "${stamp}" stamp_hash)
  file(SHA256 "${lock}" lock_hash)
  if(stamp_hash STREQUAL lock_hash)
    set(fresh TRUE)
  endif()
endif()
if(NOT fresh)
  message(STATUS "Installing the interface's npm packages")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${result})")
  endif()
  file(COPY_FILE "${lock}" "${stamp}")
endif()
