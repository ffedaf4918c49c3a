#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit, root, e2e). Root tests and e2e
# tests skip themselves when not run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh"
cd "${BUILD_DIR:-$root/build}"
# Namespaced end-to-end tests share the machine with everything else the parallel run starts;
# what fails there runs once more alone, and only a failure alone counts. The first run's
# failures stay in the log above.
if ! ctest --output-on-failure --parallel "$(nproc)" --timeout 120 "$@"; then
  echo "== the failed tests once more, one at a time"
  ctest --output-on-failure --rerun-failed --timeout 120
fi
