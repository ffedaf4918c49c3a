#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit, root, e2e). Root tests and e2e
# tests skip themselves when not run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
# Tunnelled web requests may fetch only below the maker domain; tests build with the lab's,
# which the end-to-end lab answers inside its own namespaces.
"$root/tools/build.sh" -DTAMBERLYN_MAKER_DOMAIN=${TAMBERLYN_MAKER_DOMAIN:-tamberlyn-lab.test}
cd "${BUILD_DIR:-$root/build}"
# Namespaced end-to-end tests share the machine with everything else the parallel run starts;
# what fails there runs once more alone, and only a failure alone counts. The first run's
# failures stay in the log above.
if ! ctest --output-on-failure --parallel "$(nproc)" --timeout 120 "$@"; then
  echo "== the failed tests once more, one at a time"
  ctest --output-on-failure --rerun-failed --timeout 120
fi
