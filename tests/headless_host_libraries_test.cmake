# The headless host loads at start only the libraries it takes a symbol from
# at start: GLib, the C and C++ runtimes (and a sanitizer's). libsystemd is
# loaded on the first bus call; GTK, GIO, libnm, libsecret and SQLite belong
# to the window's process. Each library more costs every start (see
# bench/README.md).
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${HOST}
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${HOST}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" entries "${dynamic}")
if(NOT entries)
  message(FATAL_ERROR "no NEEDED entries read from ${HOST}:\n${dynamic}")
endif()
set(allowed "^(libglib-2\\.0|libstdc\\+\\+|libgcc_s|libc|libm|ld-linux-x86-64|ld-linux-aarch64|libasan|libubsan|libtsan)\\.so")
foreach(entry ${entries})
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" library "${entry}")
  if(NOT library MATCHES "${allowed}")
    message(FATAL_ERROR "zentrio-host links ${library} at start")
  endif()
endforeach()
