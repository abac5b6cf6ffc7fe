# cmake -DEXE=datafix.exe -DOBJDUMP=objdump -DIMPORTS=datafix-exe-imports.txt -P check-exe.cmake
# Fails unless the program is a Windows GUI program (a double-click opens no console
# window) whose header names Windows 7 (6.1) as the system it needs and carries no time
# stamp, and which imports exactly the functions listed in IMPORTS, each there on Windows 7.
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${OBJDUMP} -p ${EXE}
                OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} cannot read ${EXE}")
endif()
if(NOT headers MATCHES "Subsystem[ \t]+00000002")
  message(FATAL_ERROR "${EXE} is not a GUI program: a console window would open")
endif()
# A newer system version in the header keeps the program from starting on Windows 7.
foreach(field IN ITEMS OSystem Subsystem)
  if(NOT headers MATCHES "Major${field}Version[ \t]+6\n" OR
     NOT headers MATCHES "Minor${field}Version[ \t]+1\n")
    message(FATAL_ERROR "${EXE}: the header's Major/Minor${field}Version is not 6.1 (Windows 7)")
  endif()
endforeach()
if(NOT headers MATCHES "Time/Date[ \t]+Thu Jan  1 00:00:00 1970\n")
  message(FATAL_ERROR "${EXE} carries the time it was linked: two builds would differ")
endif()

# "DLL function" for each import, from blocks of the form
#   DLL Name: KERNEL32.dll
#   vma:  Hint/Ord Member-Name Bound-To
#   3e810    20  AddVectoredExceptionHandler
string(REGEX MATCHALL "\tDLL Name: [^\n]+\n\tvma:[^\n]*\n(\t[^\n]+\n)*" blocks "${headers}")
set(imported)
foreach(block IN LISTS blocks)
  string(REGEX MATCH "DLL Name: ([^\n]+)" _ "${block}")
  string(TOLOWER "${CMAKE_MATCH_1}" dll)
  string(REGEX MATCHALL "\n\t[0-9a-f]+\t +[0-9]+  [^\n]+" functions "${block}")
  if(NOT functions)
    message(FATAL_ERROR "${EXE} imports nothing by name from ${dll}: the headers were not "
                        "read right")
  endif()
  foreach(function IN LISTS functions)
    string(REGEX REPLACE ".*  " "" function "${function}")
    list(APPEND imported "${dll} ${function}")
  endforeach()
endforeach()
if(NOT imported)
  message(FATAL_ERROR "${EXE} imports no DLL at all: the headers were not read right")
endif()

file(STRINGS ${IMPORTS} lines REGEX "^[^#]")
set(listed)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([^ ]+) +([^ ]+) +([0-9]+\\.[0-9]+)$")
    message(FATAL_ERROR "${IMPORTS}: not \"DLL function version\": ${line}")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" dll)
  if(CMAKE_MATCH_3 VERSION_GREATER 6.1)
    message(FATAL_ERROR "${IMPORTS}: ${CMAKE_MATCH_2} needs Windows ${CMAKE_MATCH_3}, "
                        "and the program must start on Windows 7 (6.1)")
  endif()
  list(APPEND listed "${dll} ${CMAKE_MATCH_2}")
endforeach()

set(unlisted ${imported})
list(REMOVE_ITEM unlisted ${listed})
set(gone ${listed})
list(REMOVE_ITEM gone ${imported})
set(differences)
if(unlisted)
  list(TRANSFORM unlisted PREPEND "\n  ")
  list(TRANSFORM unlisted APPEND " ?")
  string(APPEND differences "\nimported but not listed: check each against Windows 7 and list it"
                            " with its version${unlisted}")
endif()
if(gone)
  list(TRANSFORM gone PREPEND "\n  ")
  string(APPEND differences "\nlisted but no longer imported: remove it${gone}")
endif()
if(differences)
  string(REPLACE ";" "" differences "${differences}")
  message(FATAL_ERROR "${EXE} and ${IMPORTS} differ:${differences}")
endif()
list(LENGTH imported count)
message(STATUS "${EXE}: GUI subsystem, Windows 6.1, no time stamp, the ${count} imports listed")
