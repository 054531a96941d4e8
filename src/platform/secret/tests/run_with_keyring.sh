#!/bin/sh
# Runs a test program inside a private D-Bus session with a throwaway, unlocked gnome-keyring, so
# the Secret Service tests run on machines without a desktop session and never touch the user's
# own keyring: the bus, HOME, XDG folders and the keyring file are all in a temporary folder that
# is removed afterwards, and the bus starts no service installed on the machine.
# Usage: run_with_keyring.sh PROGRAM [ARGS...]. Without dbus-run-session or gnome-keyring-daemon
# the program runs as is (a test then finds no Secret Service: it skips, or fails under
# VYR_REQUIRE_SECRET_SERVICE=1).
set -eu
for arg in "$@"; do
  # Listing the tests needs no keyring.
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_with_keyring.sh: $tool is not installed; running without a Secret Service" >&2
    exec "$@"
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vyr-keyring.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home/run" "$work/services"
chmod 700 "$work/home/run"
cat >"$work/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$work</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/home/run"
export XDG_DATA_HOME="$work/home/.local/share"
export XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache"
# The keyring's password, so a test may lock the throwaway keyring and unlock it again; it is set
# only here, so no test ever locks a keyring of the user's.
export VYR_THROWAWAY_KEYRING_PASSWORD=throwaway-test-password
# Nothing may reach the user's session: its bus, its keyring daemon, its display (no prompts).
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY

rc=0
dbus-run-session --config-file="$work/session.conf" -- sh -c '
  log=$HOME/keyring.log
  printf %s "$VYR_THROWAWAY_KEYRING_PASSWORD" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$log" 2>&1 &
  keyring=$!
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"; do
    i=$((i + 1))
    if [ "$i" -gt 200 ] || ! kill -0 "$keyring" 2>/dev/null; then
      echo "run_with_keyring.sh: gnome-keyring-daemon did not start:" >&2
      cat "$log" >&2
      break
    fi
    sleep 0.05
  done
  rc=0
  "$@" || rc=$?
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  exit "$rc"' run_with_keyring "$@" || rc=$?
exit "$rc"
