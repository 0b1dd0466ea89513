# HALVERN_SANITIZE: a build folder of the unit and integration labels under a sanitizer.
#   address  AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer; any undefined
#            behaviour stops the process, so it fails its test like a memory fault does
#   thread   ThreadSanitizer
# Such a build skips what those labels don't need: the web interface (the placeholder page is
# embedded instead), the benchmarks and the app and ui test labels. `halvern_checks` builds exactly
# the unit and integration tests and what they run.
include_guard(GLOBAL)

set(HALVERN_SANITIZE "" CACHE STRING "Sanitizer build of the unit and integration labels: address or thread")
set_property(CACHE HALVERN_SANITIZE PROPERTY STRINGS "" address thread)

if(HALVERN_SANITIZE STREQUAL "address")
  set(halvern_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(HALVERN_SANITIZE STREQUAL "thread")
  set(halvern_sanitizer_flags -fsanitize=thread)
elseif(NOT HALVERN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALVERN_SANITIZE must be address, thread or empty, not ${HALVERN_SANITIZE}")
endif()

if(halvern_sanitizer_flags)
  # Frame pointers give the reports whole stacks at no cost worth measuring.
  add_compile_options(${halvern_sanitizer_flags} -fno-omit-frame-pointer)
  # -O1 with line tables only: the reports keep whole stacks with files and lines, and the build
  # takes well under half the time of -O2 -g, which counts on a small CI machine.
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endforeach()
  add_link_options(${halvern_sanitizer_flags})
  set(HALVERN_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)
  set(HALVERN_TEST_LABELS unit integration)
else()
  set(HALVERN_TEST_LABELS unit integration app ui)
endif()
