#!/bin/sh
# Runs the Secret Service tests inside a private D-Bus session with a throwaway, unlocked keyring,
# so they run (and never touch the user's own keyring) on machines without a desktop session.
# Exit 77 (skipped) when the tools are missing.
set -eu
command -v dbus-run-session >/dev/null 2>&1 || exit 77
command -v gnome-keyring-daemon >/dev/null 2>&1 || exit 77
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home XDG_CONFIG_HOME=$home/config \
  DISPLAY= dbus-run-session -- sh -c '
    printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    exec "$0" --gtest_filter="SecretServiceTest.*"' "$1"
