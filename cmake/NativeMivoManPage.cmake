# Script mode: writes the man page native_mivo.1 from the suite's own --help, so the two never disagree.
# Inputs: SUITE, EMULATOR (may be empty), VERSION, OUTPUT.
execute_process(
  COMMAND ${EMULATOR} "${SUITE}" --help
  OUTPUT_VARIABLE _help
  RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${SUITE} --help failed with status ${_status}")
endif()
string(REPLACE "\r\n" "\n" _help "${_help}")
# roff: a backslash starts an escape, and a line that begins with a dot or an apostrophe is a request.
string(REPLACE "\\" "\\e" _help "${_help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" _help "${_help}")
# The program path in the usage line is the build tree's; the page names the installed command.
string(REGEX REPLACE "Usage: [^\n]* \\[OPTIONS\\]" "Usage: native_mivo [OPTIONS]" _help "${_help}")
file(WRITE "${OUTPUT}"
".TH NATIVE_MIVO 1 \"\" \"native_mivo ${VERSION}\" \"User Commands\"
.SH NAME
native_mivo \\- acceptance suite for the mivo messaging tool
.SH SYNOPSIS
.B native_mivo
[\\fIOPTIONS\\fR] [\\fIFILTERS\\fR...]
.SH DESCRIPTION
Runs the acceptance checks of the mivo command-line tool, each in a fresh temporary home, and reports one
result per check. The exit status is 0 when no check failed and 101 otherwise.
.SH OPTIONS
.nf
${_help}.fi
.SH SEE ALSO
The README shipped in share/doc/native_mivo.
")
