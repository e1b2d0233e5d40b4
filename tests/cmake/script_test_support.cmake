# The set-up that the script-mode tests (cmake -P) share, so that each is written and read once.
include_guard(GLOBAL)

# Fails unless every named input was passed with -D, even as an empty value. A test whose CMakeLists.txt stops
# passing an input would otherwise run with it empty and quietly skip what that input turns on.
function(require_inputs)
  set(missing "")
  foreach(name IN LISTS ARGN)
    if(NOT DEFINED ${name})
      list(APPEND missing "${name}")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "${CMAKE_SCRIPT_MODE_FILE} needs -D for: ${missing}")
  endif()
endfunction()

# Empties dir and makes it again: nothing a former run left there can make this one pass. An empty path is
# refused: removing it removes nothing, and the test's files would then land at the root of the file system.
function(fresh_directory dir)
  if(dir STREQUAL "")
    message(FATAL_ERROR "fresh_directory: no directory given")
  endif()
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
endfunction()

# Runs a command that must succeed; `what` names it in the failure, shown with everything the command printed.
# Leaves its standard output and error in out and err for the caller. A word of the command cannot hold a
# semicolon: the words reach the function as one list.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed with status ${status}:\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# Every pattern (a regular expression) must match one whole line of text; a miss shows the text, where the
# reader of the failure sees what stood there instead.
function(expect_lines text what)
  foreach(pattern IN LISTS ARGN)
    if(NOT "\n${text}" MATCHES "\n${pattern}\n")
      message(FATAL_ERROR "${what} has no line matching '${pattern}':\n${text}")
    endif()
  endforeach()
endfunction()

# Fails with the message failure unless text holds needle letter for letter (no pattern: names with dots and
# brackets stand for themselves).
function(expect_contains text needle failure)
  string(FIND "${text}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${failure}")
  endif()
endfunction()

# Sets var to the one file that matches glob; none or several fail, shown with context (what made them).
function(the_one_file var glob context)
  file(GLOB found "${glob}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one file matching ${glob}, found: ${found}\n${context}")
  endif()
  set(${var} "${found}" PARENT_SCOPE)
endfunction()

# Sets var to the command of test index in the json of `ctest --show-only=json-v1`, as a list of its words.
function(ctest_json_command var json index)
  string(JSON words LENGTH "${json}" tests ${index} command)
  math(EXPR last "${words} - 1")
  set(command "")
  foreach(w RANGE ${last})
    string(JSON word GET "${json}" tests ${index} command ${w})
    list(APPEND command "${word}")
  endforeach()
  set(${var} "${command}" PARENT_SCOPE)
endfunction()

# Makes clone a git repository holding the sources of source_dir as they are now, committed or not: tracked
# and new files, without build trees or ignored files. Sets commit_var to its one commit, so that a project
# can fetch the sources under test at a commit as it would fetch a release.
function(git_snapshot git source_dir clone commit_var)
  run("git ls-files" "${git}" -C "${source_dir}" ls-files --cached --others --exclude-standard)
  string(REPLACE "\n" ";" files "${out}")
  foreach(file IN LISTS files)
    if(NOT file STREQUAL "" AND EXISTS "${source_dir}/${file}" AND NOT IS_DIRECTORY "${source_dir}/${file}")
      get_filename_component(dir "${file}" DIRECTORY)
      file(COPY "${source_dir}/${file}" DESTINATION "${clone}/${dir}")
    endif()
  endforeach()
  set(identity -c user.name=snapshot -c user.email=snapshot@localhost -c commit.gpgsign=false)
  run("git init" "${git}" -C "${clone}" init --quiet)
  run("git add" "${git}" -C "${clone}" add -A)
  run("git commit" "${git}" -C "${clone}" ${identity} commit --quiet -m snapshot)
  run("git rev-parse" "${git}" -C "${clone}" rev-parse HEAD)
  string(STRIP "${out}" commit)
  set(${commit_var} "${commit}" PARENT_SCOPE)
endfunction()

# The number of checks `suite` has, from its own listing (one "NAME: test" line each), put in out_var: the count
# every script compares with, so that a check added to the registry changes no script. Words after out_var
# go before the suite (an emulator).
function(count_checks suite out_var)
  execute_process(COMMAND ${ARGN} "${suite}" --list --format terse
                  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE err)
  string(REGEX MATCHALL "[^\n]+: test\n" lines "${listing}")
  list(LENGTH lines count)
  if(NOT status EQUAL 0 OR count EQUAL 0)
    message(FATAL_ERROR "${suite} --list found no check (status ${status}):\n${listing}\n${err}")
  endif()
  set(${out_var} ${count} PARENT_SCOPE)
endfunction()
