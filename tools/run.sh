#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh"
cd "${BUILD_DIR:-$root/build}"
# Until the programs exist, the main job is the unit suite of what has been built.
ctest --output-on-failure --parallel "$(nproc)" -L unit
