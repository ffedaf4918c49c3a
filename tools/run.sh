#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: until the application exists, a
# tunnel through the helper. A local OpenVPN server starts in a network namespace of its own;
# a signed stand-in for the application asks the real TamberlynHelper to start OpenVPN for it,
# answers the management interface, sends traffic through the tunnel and ends the connection.
# Everything it makes goes away when it ends. Needs root (namespaces and a TUN device).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "The tunnel demonstration needs root (network namespaces and a TUN device): run it with sudo." >&2
  exit 1
fi
cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure -V -R 'HelperOpenVPNE2E\.TunnelThroughTheHelper'
