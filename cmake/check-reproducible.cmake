# cmake -DEXE=datafix.exe -DSOURCE_DIR=... -DWORK_DIR=... -P check-reproducible.cmake
# Builds datafix.exe once more with the windows preset, from a copy of the sources in
# another directory and into another build directory, and fails unless it has the very
# bytes of EXE: no path, time or other trace of one build may get into the program.
file(REMOVE_RECURSE ${WORK_DIR})
set(copy ${WORK_DIR}/elsewhere/source)
set(build ${WORK_DIR}/elsewhere/build)
file(GLOB entries RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(REMOVE_ITEM entries .git build dist)
foreach(entry IN LISTS entries)
  file(COPY ${SOURCE_DIR}/${entry} DESTINATION ${copy})
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} --preset windows -B ${build} -DDATAFIX_BUILD_TESTS=OFF
                WORKING_DIRECTORY ${copy} OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the copy in ${copy} does not configure")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target datafix
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the copy in ${copy} does not build")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${EXE} ${build}/datafix.exe
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} and ${build}/datafix.exe, built from the same sources elsewhere, "
                      "differ")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "${EXE}: the same bytes when built in another directory")
