#!/usr/bin/env bash
# Takes the README's pictures of the installer window: docs/window.png as it starts and
# docs/run.png after a whole run over the sample update folder (demo/site). The window runs on a
# private Xvfb display, the local update site is its proxy, drive C: is a temporary folder and
# xdg-open is a stand-in that only records, so nothing on this machine is opened or installed.
#   bash docs/screenshots.sh [BUILD_DIR]     (default build/release; needs ImageMagick's import)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
program=$build/installer/InstallProgram
site_server=$build/tests/support/update_site_server
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "screenshots.sh: $tool is missing (ImageMagick provides import)" >&2; exit 1; }
done
[ -x "$program" ] && [ -x "$site_server" ] || {
  echo "screenshots.sh: build InstallProgram and update_site_server in $build first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

"$site_server" --root demo/site --port-file "$work/port" >/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done

mkdir -p "$work/bin" "$work/c" "$work/runtime"
chmod 700 "$work/runtime"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/opened"\n' "$work" > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"

env -u no_proxy -u NO_PROXY INSTALLER_DRIVE_C="$work/c" http_proxy="http://127.0.0.1:$(cat "$work/port")" \
  PATH="$work/bin:$PATH" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb "$program" >/dev/null 2>&1 &
installer=$!
pids+=($installer)

window=
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --pid "$installer" 2>/dev/null | head -n1) && [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "screenshots.sh: the window did not appear" >&2; exit 1; }
# The pointer rests outside the window, so that no control shows its hover state.
xdotool mousemove 0 0
sleep 1
mkdir -p docs
import -window "$window" docs/window.png

# The install button, by its place in the form (491,9; 70x21), then the pointer away again.
xdotool mousemove --window "$window" 526 19 click 1 mousemove 0 0
for _ in $(seq 300); do [ "$(wc -l < "$work/opened" 2>/dev/null || echo 0)" -ge 2 ] && break; sleep 0.1; done
sleep 1
import -window "$window" docs/run.png
xdotool mousemove --window "$window" 600 19 click 1
echo "docs/window.png and docs/run.png written"
