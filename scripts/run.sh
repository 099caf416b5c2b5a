#!/usr/bin/env bash
# Builds the installer and starts it against the local update site, which serves the sample
# update folder in demo/site as the maker's site (the program reaches it as its proxy).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DINSTALLER_TESTS=ON
cmake --build "$build" -j"$(nproc)" --target InstallProgram update_site_server

portfile=$(mktemp)
"$build/tests/support/update_site_server" --root demo/site --port-file "$portfile" &
site=$!
trap 'kill $site 2>/dev/null; rm -f "$portfile"' EXIT
for _ in $(seq 50); do [ -s "$portfile" ] && break; sleep 0.1; done
port=$(cat "$portfile")
echo "Local update site on 127.0.0.1:$port"

# Without a display (a server, a container), the window goes to a virtual one.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: starting the installer under xvfb-run"
  exec_prefix=(xvfb-run -a -s "-screen 0 1280x1024x24")
else
  exec_prefix=()
fi
http_proxy="http://127.0.0.1:$port" no_proxy="" "${exec_prefix[@]}" "$build/installer/InstallProgram"
