# Script mode: writes the man page native_mivo.1 from the suite's own --help, so that its options, its
# explanations and its environment variables cannot drift from the program's: the option rows become OPTIONS,
# the explanatory paragraphs DESCRIPTION, the variables ENVIRONMENT. EXIT STATUS, FILES, EXAMPLES and SEE ALSO
# are this page's own. With GZIP, a compressed copy OUTPUT.gz is written beside it, as Debian ships man pages.
# Inputs: SUITE, EMULATOR (may be empty), VERSION, DATE (of that version, YYYY-MM-DD), OUTPUT, GZIP (may be
# empty).
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND ${EMULATOR} "${SUITE}" --help
  OUTPUT_VARIABLE _help
  RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${SUITE} --help failed with status ${_status}")
endif()
string(REPLACE "\r\n" "\n" _help "${_help}")

# roff: a backslash starts an escape, a line that begins with a dot or an apostrophe is a request, and a
# hyphen that should print as one (options, not words broken across lines) is \-.
function(_roff out_var text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "(^|[ (\"])-" "\\1\\\\-" text "${text}")
  string(REPLACE "\\--" "\\-\\-" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# An option's head, e.g. "-q, --quiet" or "--color auto|always|never": the option words bold, the argument
# hint italic.
function(_option_head out_var head)
  string(REPLACE " " ";" _words "${head}")
  set(_text "")
  foreach(_word IN LISTS _words)
    set(_comma "")
    if(_word MATCHES "^(.*),$")
      set(_word "${CMAKE_MATCH_1}")
      set(_comma ",")
    endif()
    if(_word MATCHES "^-")
      string(REPLACE "-" "\\-" _escaped "${_word}")
      string(APPEND _text "\\fB${_escaped}\\fR${_comma} ")
    else()
      _roff(_escaped "${_word}")
      string(APPEND _text "\\fI${_escaped}\\fR${_comma} ")
    endif()
  endforeach()
  string(STRIP "${_text}" _text)
  set(${out_var} "${_text}" PARENT_SCOPE)
endfunction()

# The help's lines as a list: its own semicolons stand in for list separators meanwhile.
string(REPLACE ";" "@SEMICOLON@" _help "${_help}")
string(REPLACE "\n" ";" _lines "${_help}")

set(_part usage)        # usage, options, paragraphs, environment
set(_options "")        # roff of the OPTIONS section
set(_paragraphs "")     # roff of the help's explanations
set(_environment "")    # roff of the ENVIRONMENT section
set(_paragraph "")
set(_description_column 24)
foreach(_line IN LISTS _lines)
  string(REPLACE "@SEMICOLON@" ";" _line "${_line}")
  if(_part STREQUAL "usage")
    if(_line STREQUAL "Options:")
      set(_part options)
    endif()
  elseif(_part STREQUAL "options")
    if(_line STREQUAL "")
      set(_part paragraphs)
    elseif(_line MATCHES "^                        (.*)$")
      # A further line of the description: a value's own line ("auto   = ...") starts a line of its own, as in
      # the help; the rest of a sentence is filled.
      set(_text "${CMAKE_MATCH_1}")
      if(_text MATCHES "^[a-z-]+ +=( |$)")
        string(REGEX REPLACE "^([a-z-]+) +=" "\\1 =" _text "${_text}")
        _roff(_text "${_text}")
        string(APPEND _options ".br\n${_text}\n")
      else()
        _roff(_text "${_text}")
        string(APPEND _options "${_text}\n")
      endif()
    else()
      string(LENGTH "${_line}" _length)
      set(_head "${_line}")
      set(_text "")
      if(_length GREATER ${_description_column})
        string(SUBSTRING "${_line}" 0 ${_description_column} _start)
        if(_start MATCHES " $")
          set(_head "${_start}")
          string(SUBSTRING "${_line}" ${_description_column} -1 _text)
        endif()
      endif()
      string(STRIP "${_head}" _head)
      _option_head(_head "${_head}")
      _roff(_text "${_text}")
      string(APPEND _options ".TP\n${_head}\n")
      if(NOT _text STREQUAL "")
        string(APPEND _options "${_text}\n")
      endif()
    endif()
  elseif(_part STREQUAL "paragraphs")
    if(_line STREQUAL "Environment variables:")
      set(_part environment)
    elseif(_line STREQUAL "")
      if(NOT _paragraph STREQUAL "")
        _roff(_text "${_paragraph}")
        string(APPEND _paragraphs ".PP\n${_text}")
        set(_paragraph "")
      endif()
    else()
      string(APPEND _paragraph "${_line}\n")
    endif()
  elseif(_part STREQUAL "environment")
    if(_line MATCHES "^    ([A-Z][A-Z0-9_]*) +(.*)$")
      _roff(_text "${CMAKE_MATCH_2}")
      string(APPEND _environment ".TP\n.B ${CMAKE_MATCH_1}\n${_text}\n")
    elseif(_line MATCHES "^      +(.*)$")
      _roff(_text "${CMAKE_MATCH_1}")
      string(APPEND _environment "${_text}\n")
    elseif(NOT _line STREQUAL "")
      message(FATAL_ERROR "unexpected line in the environment part of --help: ${_line}")
    endif()
  endif()
endforeach()
if(_options STREQUAL "" OR _environment STREQUAL "")
  message(FATAL_ERROR "${SUITE} --help has no option rows or no environment variables:\n${_help}")
endif()

file(WRITE "${OUTPUT}" ".TH NATIVE_MIVO 1 \"${DATE}\" \"native_mivo ${VERSION}\" \"User Commands\"
.ad l
.nh
.SH NAME
native_mivo \\- acceptance suite for the mivo messaging tool
.SH SYNOPSIS
.B native_mivo
[\\fIOPTIONS\\fR] [\\fIFILTERS\\fR...]
.SH DESCRIPTION
.B native_mivo
runs the acceptance checks of
.BR mivo ,
a command-line messaging tool for AI-assistant agents, against the mivo executable whose absolute path was
fixed when the suite was built. Each check creates a fresh temporary home laid out like an assistant user's,
runs the tool with
.BR HOME ,
.B USERPROFILE
and
.B ULM_HOME
pointed into it, and compares exit codes, output and files with fixed expectations. The report shows one
result per check, the failures with what each check printed, and a summary.
${_paragraphs}.SH OPTIONS
${_options}.SH ENVIRONMENT
${_environment}.SH EXIT STATUS
.TP
.B 0
No check failed; also after \\-\\-help and \\-\\-list.
.TP
.B 101
At least one check failed, the command line was refused, the report or the listing could not be written,
an environment variable held an invalid value, or the run was interrupted.
.SH FILES
.TP
.I $TMPDIR/.tmpXXXXXX
The temporary home of one check (in the system's temporary directory: \\fBTMPDIR\\fR, else \\fI/tmp\\fR; on
Windows, \\fBTMP\\fR or \\fBTEMP\\fR), holding \\fI.claude/settings.json\\fR, \\fI.claude/LIVE_AGENT_IDS.json\\fR
and the tool's state under \\fI.ulm\\fR. It is removed when the check ends, fails, times out or is
interrupted; only a suite killed outright leaves it behind, and it is then safe to remove.
.TP
.I libexec/native_mivo/mivo
Under the installation prefix: the stand-in mivo that an installed suite drives unless it was built for
another one.
.SH EXAMPLES
Run every check, one at a time, and show what each check prints as it happens:
.PP
.RS
.EX
native_mivo \\-\\-test\\-threads 1 \\-\\-no\\-capture
.EE
.RE
.PP
Run the delivery checks only, then one check by its exact name:
.PP
.RS
.EX
native_mivo native_deliver
native_mivo \\-\\-exact native_setup
.EE
.RE
.PP
Write a JUnit report for a CI server, failing the step when a check fails:
.PP
.RS
.EX
export NATIVE_MIVO_UNSTABLE=1
native_mivo \\-Z unstable\\-options \\-\\-format junit > native_mivo.xml
.EE
.RE
.PP
Bound every wait on the tool by 30 seconds:
.PP
.RS
.EX
NATIVE_MIVO_TIMEOUT=30 native_mivo
.EE
.RE
.SH SEE ALSO
.BR ctest (1),
and the README in \\fIshare/doc/native\\-mivo\\fR under the installation prefix, which also shows how to
register each check as a CTest test from a CMake project.
")

if(GZIP)
  # -n: no name or time stamp inside, so that the same page compresses to the same bytes.
  execute_process(COMMAND "${GZIP}" -9 -n -k -f "${OUTPUT}" RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${GZIP} could not compress ${OUTPUT} (status ${_status})")
  endif()
endif()
