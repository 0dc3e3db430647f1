# A program's --version and --help against the code and its manual page:
# --version prints "NAME VERSION" (the application's version), --help exits
# 0, every option the manual page lists is in --help, and every option of
# the program's own that --help lists is in the manual page.
#   cmake -DPROGRAM=... -DNAME=... -DVERSION=... -DMANUAL=... -P this
execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE out
  ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 20)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "${NAME} ${VERSION}\n")
  message(FATAL_ERROR "${NAME} --version: exit ${rc}, '${out}' (${err})")
endif()
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help
  ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 20)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NAME} --help: exit ${rc} (${err})")
endif()

# The manual's options: ".B \-\-name" or ".BI \-\-name= ARG" lines between
# ".SH OPTIONS" and the next section.
file(READ ${MANUAL} manual)
string(REGEX MATCH "\n\\.SH OPTIONS\n.*" options "${manual}")
string(REGEX REPLACE "^\n\\.SH OPTIONS\n" "" options "${options}")
string(REGEX REPLACE "\n\\.SH .*" "" options "${options}")
string(REGEX MATCHALL "\n\\.BI? \\\\-\\\\-[a-z-]+" documented "\n${options}")
if(NOT documented)
  message(FATAL_ERROR "${MANUAL} lists no option")
endif()
set(manualOptions)
foreach(line ${documented})
  string(REGEX REPLACE "^\n\\.BI? " "" option "${line}")
  string(REPLACE "\\-" "-" option "${option}")
  list(APPEND manualOptions ${option})
  if(NOT help MATCHES "(^|[ \n])${option}([ =\n]|$)")
    message(FATAL_ERROR "${MANUAL} lists ${option}, ${NAME} --help does not:\n${help}")
  endif()
endforeach()

# The program's own options in --help (for a GApplication, those under
# "Application Options:") are all in the manual.
set(own "${help}")
if(own MATCHES "Application Options:\n")
  string(REGEX REPLACE ".*Application Options:\n" "" own "${own}")
  string(REGEX REPLACE "\n\n.*" "" own "${own}")
endif()
string(REGEX MATCHALL "\n  +(-[a-zA-Z], )?--[a-z-]+" listed "\n${own}")
foreach(line ${listed})
  string(REGEX REPLACE ".*(--[a-z-]+)$" "\\1" option "${line}")
  list(FIND manualOptions ${option} found)
  if(found LESS 0)
    message(FATAL_ERROR "${NAME} --help lists ${option}, ${MANUAL} does not")
  endif()
endforeach()
