#!/bin/sh
# own-display.sh COMMAND [ARGUMENT...]
#
# Runs COMMAND in an X display, a session bus, and cache, data and runtime
# folders of its own, and ends the display with it; the exit status is
# COMMAND's.
#
# The X server picks a free display number itself and writes it to a pipe
# once it accepts connections (-displayfd), so any number of these may start
# at once without two of them choosing the same number, and nothing waits a
# fixed time for the server. The web engine, GStreamer and fontconfig write
# their caches under XDG_CACHE_HOME: a folder of the run's own keeps them out
# of the user's home and away from other runs. Mesa's shader cache is not
# written at all: the web engine's processes may outlive the command by a
# moment, and a fresh cache would save nothing anyway. The data and runtime
# folders keep the rest out of the home: GTK's list of recent files, the
# keyrings and sockets of the secret store the settings ask (a daemon the
# session bus starts with the bus's own environment, hence set for the bus),
# the sound server's runtime link and the window's engine socket.
set -u

work=$(mktemp -d "${TMPDIR:-/tmp}/vobi-display.XXXXXX") || exit 125
server=
finish() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

mkfifo "$work/ready" || exit 125
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$work/ready" >"$work/server.log" 2>&1 &
server=$!
# The server writes its number and a newline when it is ready; a server that
# dies first closes the pipe and the read gets nothing.
display=
read -r display <"$work/ready"
case "$display" in
  '' | *[!0-9]*)
    echo "own-display: the X server did not start:" >&2
    cat "$work/server.log" >&2
    exit 125
    ;;
esac

mkdir "$work/cache" "$work/data" && mkdir -m 700 "$work/runtime" || exit 125
unset WAYLAND_DISPLAY
DISPLAY=":$display" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" \
  MESA_SHADER_CACHE_DISABLE=true dbus-run-session -- "$@"
