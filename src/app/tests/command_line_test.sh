#!/bin/sh
# The built program answers --help and --version and refuses other arguments without starting:
# no display, no session bus and an empty home, so a start would fail or hang.
set -u
vyr="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "command_line_test: $*" >&2; exit 1; }
run() { env -i HOME="$scratch" PATH=/usr/bin:/bin timeout 10 "$vyr" "$@"; }

out="$(run --version)" || fail "--version exited $?"
[ "$out" = "vyr @PROJECT_VERSION@" ] || fail "--version printed '$out'"
out="$(run --help)" || fail "--help exited $?"
case "$out" in "Usage: vyr "*) ;; *) fail "--help printed '$out'" ;; esac
# An answer that cannot be written (a full disk, standard output closed at start) fails with one
# line instead of exiting 0.
for arg in --version --help; do
  err="$(run "$arg" 2>&1 >/dev/full)"
  code=$?
  [ "$code" -ne 0 ] || fail "$arg to a full device exited 0"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] && [ -n "$err" ] || fail "$arg to a full device said '$err'"
  err="$(run "$arg" 2>&1 >&-)"
  code=$?
  [ "$code" -ne 0 ] || fail "$arg with standard output closed exited 0"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] && [ -n "$err" ] || fail "$arg with standard output closed said '$err'"
done
err="$(run --no-such-option 2>&1 >/dev/null)"
code=$?
[ "$code" -eq 2 ] || fail "an unknown option exited $code"
[ "$err" = "vyr: unknown option '--no-such-option' (see 'vyr --help')" ] || fail "error '$err'"
[ -z "$(ls -A "$scratch")" ] || fail "the program wrote into the home folder: $(ls -A "$scratch")"
echo "command_line_test: ok"
