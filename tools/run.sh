#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: the build's application connects to a
# local OpenVPN server through the real helper. The server runs in a network namespace of its
# own (tools/e2e-lab); the helper and the application run in the lab's client namespace, the
# application as the user who ran sudo, driven through its status menu. It prints what the
# connection shows, writes pictures of the status menu, the details window and the settings
# window's Connections pane to ./tamberlyn-run/, disconnects and quits. Everything it made goes away when it ends, also on
# failure and on Ctrl-C. With a display (or --live) the application shows its real windows there,
# driven with xdotool. Needs root (namespaces and a TUN device). Extra arguments go to the
# program (tools/run/tamberlyn-run.cpp): --proto tcp, --hold SECONDS, --out DIR, --live.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "The main job needs root (network namespaces and a TUN device): run it with sudo." >&2
  exit 1
fi
exec "${BUILD_DIR:-$root/build}/tools/run/tamberlyn-run" "$@"
