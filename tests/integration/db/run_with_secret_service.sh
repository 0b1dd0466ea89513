#!/bin/sh
# Runs a test program inside a private D-Bus session with an unlocked gnome-keyring, in a
# throw-away HOME, so the Secret Service it talks to is real and belongs to the test alone.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/halvern-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  eval "$(printf "%s" halvern-test-keyring | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  "$@"
' run_with_secret_service "$@"
