# Script mode: scripts/readme-samples on pages written for the purpose. It passes pages whose blocks hold, and
# fails every way a page can go wrong: an unmarked shell or text block, a test named as covering a block that
# no test is, a sample whose output or status differs, a block that fails. --update writes a sample's real
# output, keeps a line whose masked form still matches and a "..." that still stands for lines, and writes
# no path of the machine it runs on.
# Inputs: SCRIPT (scripts/readme-samples), BUILD_DIR (a configured build tree), WORK_DIR (emptied).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_test_support.cmake)
require_inputs(SCRIPT BUILD_DIR WORK_DIR)
fresh_directory("${WORK_DIR}")
set(fence "```")

# Runs the checker on `page` (the text of one page); sets status and output (standard output and error).
function(check_page page)
  file(WRITE "${WORK_DIR}/page.md" "${page}")
  execute_process(COMMAND bash "${SCRIPT}" ${ARGN} --build-dir "${BUILD_DIR}" "${WORK_DIR}/page.md"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status "${status}" PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

# A page whose every block holds: a sample, a block that runs in the page's own scratch root (the one the
# sample after it reads), a covered block, and a cmake block, which needs no marker.
set(good "# A page

<!-- sample: hello -->
${fence}text
$ echo hello; echo 'finished in 0.12s'
hello
finished in 9.99s
${fence}
<!-- /sample -->

<!-- run -->
${fence}sh
test -f CMakePresets.json && test -f build/default/CMakeCache.txt && test ! -e build/default/Testing
mkdir artifacts && touch artifacts/kept
${fence}

<!-- sample: listing -->
${fence}text
$ ls artifacts
kept
${fence}
<!-- /sample -->

<!-- covered by packaging.readme_samples, scripts/test: it is run elsewhere -->
${fence}sh
scripts/test
${fence}

${fence}cmake
project(x)
${fence}
")
check_page("${good}")
if(NOT status EQUAL 0 OR NOT output MATCHES "all 4 blocks of 1 pages hold")
  message(FATAL_ERROR "a page whose blocks hold failed the check (status ${status}):\n${output}")
endif()

# Each row: name|text replacing the good page's covered block|what the checker must say.
set(faults
  "unmarked shell block|${fence}sh\nscripts/test\n${fence}|a ${fence}sh block with no marker above it"
  "unmarked text block|${fence}\n$ scripts/test\n${fence}|a ${fence} block with no marker above it"
  "covered by no test|<!-- covered by packaging.no_such_test: it is run elsewhere -->\n${fence}sh\nscripts/test\n${fence}|covered by 'packaging.no_such_test', which is neither a test"
  "output differs|<!-- sample: wrong -->\n${fence}text\n$ echo hello\nhullo\n${fence}\n<!-- /sample -->|sample wrong: the page's output differs"
  "status differs|<!-- sample: status -->\n${fence}text\n$ echo hello && exit 3\nhello\n${fence}\n<!-- /sample -->|exited with status 3, the page says 0"
  "failing block|<!-- run -->\n${fence}sh\nfalse\necho not reached\n${fence}|the block exited with status 1, the page says 0")
string(REGEX MATCH "<!-- covered by [^\n]*\n${fence}sh\nscripts/test\n${fence}" covered "${good}")
foreach(row IN LISTS faults)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 replacement)
  list(GET fields 2 expected)
  string(REPLACE "\\n" "\n" replacement "${replacement}")
  string(REPLACE "${covered}" "${replacement}" page "${good}")
  check_page("${page}")
  if(status EQUAL 0)
    message(FATAL_ERROR "${name}: the checker passed the page:\n${page}\n${output}")
  endif()
  expect_contains("${output}" "${expected}" "${name}: the checker does not say '${expected}':\n${output}")
endforeach()

# --update writes what the command printed, and keeps the line whose masked form matches (the time).
string(REPLACE "hello\nfinished" "hullo\nfinished" stale "${good}")
check_page("${stale}" --update)
file(READ "${WORK_DIR}/page.md" updated)
if(NOT updated STREQUAL good)
  message(FATAL_ERROR "--update did not bring the sample back to the real output (status ${status}):\n${updated}\n${output}")
endif()
# A sample that counts every check says how many there were when it was written (checks=N): N on the page and
# the number the built suite lists in the run are masked alike, and no other number is.
function(counted_page out_var attributes first second)
  set(${out_var} "# Counted

<!-- sample: counted${attributes} -->
${fence}text
$ build/default/bin/native_mivo --list -q | wc -l; echo 1
${first}
${second}
${fence}
<!-- /sample -->
" PARENT_SCOPE)
endfunction()
execute_process(COMMAND "${BUILD_DIR}/bin/native_mivo" --list -q OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
string(REGEX MATCHALL ": test\n" tests "${listing}")
list(LENGTH tests listed_checks)
if(NOT listed EQUAL 0 OR listed_checks LESS 2)
  message(FATAL_ERROR "the built suite lists no checks (status ${listed}):\n${listing}")
endif()
math(EXPR other_count "${listed_checks} + 5")
counted_page(counted " checks=${other_count}" "${other_count}" 1)
check_page("${counted}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a sample written with ${other_count} checks failed with ${listed_checks}:\n${output}")
endif()
# Without the attribute nothing counts the checks; with it, the other number still must match.
counted_page(unmarked "" "${other_count}" 1)
counted_page(other_number " checks=${other_count}" "${other_count}" 2)
foreach(page_var IN ITEMS unmarked other_number)
  check_page("${${page_var}}")
  if(status EQUAL 0 OR NOT output MATCHES "sample counted: the page's output differs")
    message(FATAL_ERROR "${page_var}: the checker passed the page or said something else:\n${${page_var}}\n${output}")
  endif()
endforeach()
# --update writes the run's count into the marker and the lines, so that the page holds again.
counted_page(page " checks=${other_count}" "${other_count}" 2)
check_page("${page}" --update)
file(READ "${WORK_DIR}/page.md" updated)
counted_page(expected " checks=${listed_checks}" "${listed_checks}" 1)
if(NOT updated STREQUAL expected)
  message(FATAL_ERROR "--update did not write the run's count of checks (status ${status}):\n${updated}\n${output}")
endif()


# A longer sample: --update leaves it as it is where it holds, and mends only the lines that differ once
# masked. The time stays as the page has it, the "..." stays for the lines it stands for, and the lines it
# writes name the page's root and build tree (/home/me/native_mivo), not the scratch or build tree of this run.
set(elided "# Another page

<!-- sample: elided -->
${fence}text
$ echo head; echo 'finished in 0.12s'; seq 1 6; pwd; readlink build/default/CMakeCache.txt; echo tail
head
finished in 9.99s
1
...
6
/home/me/native_mivo
/home/me/native_mivo/build/default/CMakeCache.txt
tail
${fence}
<!-- /sample -->
")
check_page("${elided}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a sample with a masked line and a \"...\" failed the check (status ${status}):\n${output}")
endif()
# Each row: name|the good sample's lines|the stale lines --update starts from.
set(stale_rows
  "unchanged|head|head"
  "a line differs beside the masked one|head\nfinished in 9.99s|hullo\nfinished in 9.99s"
  "a line differs after the elision|6\n/home/me|7\n/home/me"
  "the paths differ|/home/me/native_mivo\n/home/me/native_mivo/build/default/CMakeCache.txt|/elsewhere\n/elsewhere/CMakeCache.txt"
  "a line is missing|tail\n${fence}|${fence}"
  "a line too many|head\n|head\nextra\n")
foreach(row IN LISTS stale_rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 from)
  list(GET fields 2 to)
  string(REPLACE "\\n" "\n" from "${from}")
  string(REPLACE "\\n" "\n" to "${to}")
  string(REPLACE "${from}" "${to}" stale "${elided}")
  check_page("${stale}" --update)
  file(READ "${WORK_DIR}/page.md" updated)
  if(NOT status EQUAL 0 OR NOT updated STREQUAL elided)
    message(FATAL_ERROR "${name}: --update did not mend only what differs (status ${status}):\n${updated}\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "the checker passes a page whose blocks hold and fails each fault")
