# Runs the generator into OUT and fails, showing the difference, when the
# checked-in CHECKED differs from it.
execute_process(COMMAND ${GEN} ${LIST} ${OUT} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen_page_records failed (${rc}):\n${err}")
endif()
if(NOT EXISTS ${CHECKED})
  message(FATAL_ERROR "${CHECKED} is missing; write it with: cmake --build build --target page-records")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${CHECKED} ${OUT} RESULT_VARIABLE same)
if(NOT same EQUAL 0)
  find_program(DIFF diff)
  if(DIFF)
    execute_process(COMMAND ${DIFF} -u ${CHECKED} ${OUT})  # straight to the test's output
  endif()
  message(FATAL_ERROR "${CHECKED} is stale; regenerate with: cmake --build build --target page-records")
endif()
