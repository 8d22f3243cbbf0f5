# Run by ctest before the tests start, once per test program: one test per GoogleTest suite of the program,
# which runs the suite's tests in one process. Set by the program's include file: VASKOR_SUITE_PROGRAM
# (the program file), VASKOR_SUITE_TARGET (its name) and VASKOR_SUITE_DIR (the working folder).
execute_process(COMMAND "${VASKOR_SUITE_PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${VASKOR_SUITE_DIR}"
                OUTPUT_VARIABLE listing
                RESULT_VARIABLE result
                TIMEOUT 60)
if(NOT result EQUAL 0)
  # A program that cannot list its tests fails as a test of its own.
  add_test(${VASKOR_SUITE_TARGET}_NOT_LISTED "${VASKOR_SUITE_PROGRAM}" --gtest_list_tests)
  return()
endif()
# A suite's line starts in the first column ("Suite." or "Prefix/Suite.", perhaps followed by a comment);
# its tests' lines are indented.
string(REGEX MATCHALL "(^|\n)[^ \n][^\n]*" lines "${listing}")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  string(REGEX REPLACE " *#.*$" "" suite "${line}")
  string(REGEX REPLACE "\\.$" "" suite "${suite}")
  add_test("${suite}" "${VASKOR_SUITE_PROGRAM}" "--gtest_filter=${suite}.*")
  set_tests_properties("${suite}" PROPERTIES WORKING_DIRECTORY "${VASKOR_SUITE_DIR}"
                                             ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 3000)
  # The suites that kill a child at every write are the longest by far: started first, they do not leave
  # one core working alone at the end of a run that has no timings yet.
  if(suite MATCHES "Death")
    set_tests_properties("${suite}" PROPERTIES COST 1000)
  endif()
endforeach()
