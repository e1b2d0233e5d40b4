# Refuses a tool path that is not absolute or that would need escaping in the JSON settings file it is
# written into verbatim: a double quote, a backslash (except on Windows, where the file gets forward slashes),
# or a control character. A leading `~` is refused too: CMake counts it as absolute, but no shell expands it
# inside -DMIVO_TOOL_PATH=~/..., so the suite would look for a directory literally named `~`.
function(native_mivo_validate_tool_path path)
  if(path MATCHES "^~")
    message(FATAL_ERROR "MIVO_TOOL_PATH must not start with ~ (nothing expands it there); "
                        "give the full path, e.g. -DMIVO_TOOL_PATH=$HOME/..., got: ${path}")
  endif()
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

# A path as the built program sees it. Built for Windows on a Unix host, the program runs under Wine, which
# shows the Unix root as drive Z:; Windows paths are written with backslashes, so that the settings file's
# conversion to forward slashes is exercised.
function(native_mivo_target_path out_var path)
  if(WIN32)
    if(CMAKE_HOST_UNIX AND path MATCHES "^/")
      set(path "Z:${path}")
    endif()
    string(REPLACE "/" "\\" path "${path}")
  endif()
  set(${out_var} "${path}" PARENT_SCOPE)
endfunction()

# Writes the translation unit that defines the tool path constant: from `path` as given (converted for the
# target, then validated), through `template`, into `output`, which keeps its time stamp when unchanged.
function(native_mivo_write_tool_path_source path template output)
  native_mivo_target_path(path "${path}")
  native_mivo_validate_tool_path("${path}")
  # The path becomes a C++ raw string; its delimiter cannot occur in a validated path.
  set(NATIVE_MIVO_TOOL_PATH_VALUE "${path}")
  configure_file("${template}" "${output}" @ONLY)
endfunction()
