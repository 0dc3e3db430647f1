# Drives the headless host through its standard input: the answers come back
# as JSON lines and the host ends at end of input.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/headless_input.txt
  "print {\"message\":\"hello from the test\"}\nget_tunnel_version\nstatus\nset_rules {}\n")
execute_process(
  COMMAND ${HOST}
  INPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/headless_input.txt
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE rc
  TIMEOUT 20)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host exited with ${rc}\n${out}\n${err}")
endif()
set(expected
  "hello from the test\n{\"value\":null}\n{\"value\":\"zentrio-core [^\"]+\"}\n{\"notImplemented\":true}\n{\"value\":null}\n")
if(NOT out MATCHES "^${expected}$")
  message(FATAL_ERROR "unexpected output:\n${out}\n(stderr: ${err})")
endif()
