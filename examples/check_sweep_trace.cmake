# Runs the sweep example under the simulator and checks the wire: exactly
# four setting transactions, frequency 1 GHz and gain 10 dB, then 2 GHz, then
# 3 GHz (the open's and close's register 0x02 writes aside).
execute_process(COMMAND ${SIM} --serial 10000001 --trace-file ${TRACE} -- ${EXAMPLE}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the sweep example failed (${result}):\n${output}${errors}")
endif()
file(STRINGS ${TRACE} lines REGEX " OUT 1[0-5] ")
set(expected
  "OUT 10 00 3b 9a ca 00 00 00 -> ok"
  "OUT 11 00 00 03 e8 00 00 00 -> ok"
  "OUT 10 00 77 35 94 00 00 00 -> ok"
  "OUT 10 00 b2 d0 5e 00 00 00 -> ok")
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* (OUT .*)$" "\\1" line "${line}")
  list(APPEND found "${line}")
endforeach()
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "setting transactions on the wire:\n${found}\nexpected:\n${expected}")
endif()
