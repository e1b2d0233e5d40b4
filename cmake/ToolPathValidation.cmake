# Refuses a tool path that is not absolute or that would need escaping in the JSON settings file it is
# written into verbatim: a double quote, a backslash (except on Windows, where the file gets forward slashes),
# or a control character.
function(native_mivo_validate_tool_path path)
  string(REPLACE "\\" "/" _as_cmake "${path}")
  # A drive-letter path is absolute for the target even where CMake's host does not know drive letters.
  if(NOT IS_ABSOLUTE "${_as_cmake}" AND NOT (WIN32 AND _as_cmake MATCHES "^[A-Za-z]:/"))
    message(FATAL_ERROR "MIVO_TOOL_PATH must be an absolute path, got: ${path}")
  endif()
  if(path MATCHES "\"")
    message(FATAL_ERROR "MIVO_TOOL_PATH must not contain a double quote, got: ${path}")
  endif()
  if(NOT WIN32 AND path MATCHES "\\\\")
    message(FATAL_ERROR "MIVO_TOOL_PATH must not contain a backslash on this host, got: ${path}")
  endif()
  string(ASCII 127 _del)
  # CMake regexes have no escape for control characters; compare against each of them.
  foreach(_code RANGE 1 31)
    string(ASCII ${_code} _ctl)
    string(FIND "${path}" "${_ctl}" _at)
    if(NOT _at EQUAL -1)
      message(FATAL_ERROR "MIVO_TOOL_PATH must not contain control characters (code ${_code} found)")
    endif()
  endforeach()
  string(FIND "${path}" "${_del}" _at)
  if(NOT _at EQUAL -1)
    message(FATAL_ERROR "MIVO_TOOL_PATH must not contain control characters (code 127 found)")
  endif()
endfunction()
