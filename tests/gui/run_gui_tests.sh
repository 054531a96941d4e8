#!/bin/sh
# Runs the real-GUI tests: a private X server (Xvfb), a private D-Bus session whose only service
# folder is ours, and a temporary HOME (a test's keyring lives there too: nothing reaches the
# user's own session or keyring). Usage: run_gui_tests.sh VYR_BINARY ARTIFACT_DIR [pytest args],
# or run_gui_tests.sh VYR_BINARY ARTIFACT_DIR --bench SCRIPT [its args] for a benchmark script.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

# The app only talks to the development service on its fixed port pair, so any other process
# on the machine holding one of those ports (an ephemeral port of another test, a demo left
# running) would fail the test. Where we may, each run gets a network of its own: only its
# loopback, where nothing else lives. Elsewhere (not root) it runs in the machine's network.
if [ -z "${VYR_GUI_OWN_NETWORK:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 &&
   command -v ip >/dev/null 2>&1 && unshare -n ip link set lo up 2>/dev/null; then
  export VYR_GUI_OWN_NETWORK=1
  exec unshare -n -- sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
bin=$(readlink -f "$1")
artifacts=$2
shift 2

work=$(mktemp -d "${TMPDIR:-/tmp}/vyr-gui.XXXXXX")
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  # The web view's processes of an app that just ended notice it on their own and may still
  # write their caches here meanwhile: the removal is tried again until they are gone (10 s).
  tries=0
  until rm -rf "$work" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ]; then rm -rf "$work"; return; fi
    sleep 0.1
  done
}
trap cleanup EXIT INT TERM

mkdir -p "$work/home/run" "$work/services"
chmod 700 "$work/home/run"
sed "s|@SERVICEDIR@|$work/services|" "$here/session.conf" > "$work/session.conf"

export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/home/run"
export XDG_CONFIG_HOME="$work/home/.config"
export XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache"
export XDG_STATE_HOME="$work/home/.local/state"
unset APPDATA LOCALAPPDATA DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK WAYLAND_DISPLAY VYR_HTTP_BASE VYR_WS_BASE VYR_ENV VYR_TOPIC_ID VYR_TOKEN
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11

# The X server picks a free display and writes its number to fd 3. It never resets: by default
# it does when its last client leaves, and a client connecting meanwhile (an app started again
# right after the first ended) could wait for ever for its connection to be answered.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
i=0
while [ ! -s "$work/display" ]; do
  i=$((i + 1))
  if [ "$i" -gt 600 ]; then echo "Xvfb did not start within 30 s" >&2; cat "$work/xvfb.log" >&2; exit 1; fi
  sleep 0.05
done
export DISPLAY=":$(cat "$work/display")"

export VYR_BINARY="$bin"
export VYR_SOURCE_DIR="$(cd "$here/../.." && pwd)"
export VYR_GUI_ARTIFACTS="$artifacts"
cd "$here"
rc=0
# A benchmark script, with the arguments after it; VYR_BENCH_SECONDS bounds it (900 s).
if [ "${1:-}" = "--bench" ]; then
  script=$2
  shift 2
  timeout -k 10 "${VYR_BENCH_SECONDS:-900}" dbus-run-session --config-file="$work/session.conf" -- \
    /usr/bin/python3 "$script" "$@" || rc=$?
  exit "$rc"
fi
# One test ("test_file.py::test_name") or the whole folder.
target="$here"
case "${1:-}" in
  test_*::*) target="$here/$1"; shift ;;
esac
timeout -k 10 900 dbus-run-session --config-file="$work/session.conf" -- \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp="$work/pytest" --junitxml="$work/junit.xml" \
  "$target" "$@" || rc=$?
# Everything selected was skipped: say so to CTest (exit 77) instead of "passed".
if [ "$rc" -eq 0 ] && [ -f "$work/junit.xml" ] && /usr/bin/python3 - "$work/junit.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
suites = ET.parse(sys.argv[1]).getroot().iter("testsuite")
tests = skipped = 0
for s in suites:
    tests += int(s.get("tests", 0))
    skipped += int(s.get("skipped", 0))
sys.exit(0 if tests > 0 and skipped == tests else 1)
PY
then
  rc=77
fi
exit "$rc"
