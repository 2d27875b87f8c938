# Every test's time limit, so that a test that hangs fails instead of holding
# the run: generous for a loaded two-core machine, and three times that
# under sanitizers or an emulator. The GoogleTest cases get it through
# gtest_discover_tests; procgfx_test_timeouts() gives it to the other tests
# of the calling directory that set none of their own.
if(PROCGFX_SANITIZE OR PROCGFX_TSAN OR CMAKE_CROSSCOMPILING)
  set(PROCGFX_TEST_TIMEOUT 900)
else()
  set(PROCGFX_TEST_TIMEOUT 300)
endif()

function(procgfx_test_timeouts)
  get_directory_property(tests TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} TIMEOUT limit)
    if(NOT limit)
      set_tests_properties(${t} PROPERTIES TIMEOUT ${PROCGFX_TEST_TIMEOUT})
    endif()
  endforeach()
endfunction()
