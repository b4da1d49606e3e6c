#!/bin/sh
# wine_test.sh WINE PROGRAM [ARGS...]: a QtTest program of the Windows build
# under Wine. Wine passes nothing of its output to a pipe, so the results go
# to a file, printed when it ends; the exit status is the program's.
wine=$1
program=$2
shift 2
out=$(mktemp --suffix=.txt)
"$wine" "$program" "$@" -o "$out,txt"
status=$?
cat "$out"
rm -f "$out"
exit $status
