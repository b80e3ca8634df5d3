#!/bin/sh
# A stand-in for the password manager's `op read <ref> --no-newline`, put first on PATH (as "op")
# by the tests. FAKE_OP_MODE picks the behaviour; FAKE_OP_RUNS, when set, names a file that gets
# one line per run; FAKE_OP_PIDS one with the script's pid and its child's.
if [ -n "$FAKE_OP_RUNS" ]; then echo run >> "$FAKE_OP_RUNS"; fi
if [ "$1" != read ] || [ "$3" != --no-newline ] || [ $# -ne 3 ]; then
  echo "usage: op read <reference> --no-newline" >&2
  exit 2
fi
case "$FAKE_OP_MODE" in
  key) printf '  op-key-%s  \n' "$$" ;;
  error) printf '[ERROR] 2026/12/30 12:00:00 you are not signed in' ;;
  fail) echo "op: item not found" >&2; exit 1 ;;
  badutf8) printf 'key\377\376' ;;
  sleep)
    sleep 3 &
    if [ -n "$FAKE_OP_PIDS" ]; then echo "$$ $!" > "$FAKE_OP_PIDS"; fi
    wait
    printf 'late-key' ;;
  *) echo "unknown FAKE_OP_MODE" >&2; exit 3 ;;
esac
