include_guard(GLOBAL)
# halvern_app_test(<name> SOURCES ...): one gtest program run through dbus-run-session and xvfb-run,
# holding the vendor port's lock, since every such test starts the vendor on 8443.
function(halvern_app_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE halvern_app_support GTest::gtest GTest::gtest_main)
  add_test(NAME ${name}
    COMMAND dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -noreset" $<TARGET_FILE:${name}> --gtest_brief=1)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS app TIMEOUT ${T_TIMEOUT} RESOURCE_LOCK halvern_vendor_port)
endfunction()
