#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit, root, e2e). Root tests and e2e
# tests skip themselves when not run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh"
cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure --parallel "$(nproc)" --timeout 120 "$@"
