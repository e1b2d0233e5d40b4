#!/bin/sh
# Usage: output_error.sh PROGRAM
# A harness program whose standard output cannot be written ends with the io error line and status 101, and
# is never ended by a signal (SIGPIPE) when its reader goes away early.
program="$1"
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT

for args in "--list" "--list --format terse" "--exact no_such_check" "--help"; do
    # shellcheck disable=SC2086
    "$program" $args 2>"$dir/err" >&-
    status=$?
    if [ "$status" -ne 101 ]; then
        echo "FAIL: '$args' with standard output closed: status $status (want 101)"; exit 1
    fi
    if ! grep -q '^error: io error when listing tests: ' "$dir/err"; then
        echo "FAIL: '$args' with standard output closed: stderr was:"; cat "$dir/err"; exit 1
    fi
done

# The reader stops after one line: whether the rest still fitted into the pipe or not, the program ends by
# itself, with 0 or with the io error line and 101.
i=0
while [ $i -lt 20 ]; do
    { "$program" --list 2>"$dir/err"; echo $? >"$dir/status"; } | head -n 1 >/dev/null
    status=$(cat "$dir/status")
    case "$status" in
    0) ;;
    101) grep -q '^error: io error when listing tests: ' "$dir/err" || { echo "FAIL: stderr:"; cat "$dir/err"; exit 1; } ;;
    *) echo "FAIL: --list | head -n 1 ended with status $status"; exit 1 ;;
    esac
    i=$((i + 1))
done
echo "ok"
