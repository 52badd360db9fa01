# The model client's real-time idle-limit check takes about three minutes; it is registered only on
# request (cmake -DVEXALO_SLOW_TESTS=ON), labelled "slow", and runs the skipped gtest case for real.
option(VEXALO_SLOW_TESTS "Register the slow real-time checks with ctest" OFF)
function(vexalo_register_llm_slow_tests)
  if(VEXALO_SLOW_TESTS AND TARGET test_llm)
    add_test(NAME llm.slow.real_idle_limit
      COMMAND test_llm --gtest_filter=StreamFrame.RealIdleLimitOfThreeMinutes)
    set_tests_properties(llm.slow.real_idle_limit PROPERTIES
      LABELS slow TIMEOUT 240 ENVIRONMENT "VEXALO_SLOW_TESTS=1")
  endif()
endfunction()
cmake_language(DEFER CALL vexalo_register_llm_slow_tests)
