#!/usr/bin/env bash
# Builds the unit tests of the threaded modules with ThreadSanitizer (clang) and runs them:
# the dispatch layer, the command channel, sockets, processes and the DNS engine. Only those
# test programs are built; the unit label leaves out every other test program of the tree.
# A race fails its test. Suppressions (tools/tsan.supp) are for third-party code only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-tsan}
targets=(platform_dispatch_tests platform_ipc_tests CorvantisCore_Core_tests CorvantisCore_Sockets_tests
         com_corvantis_TamberlynHelper_DNS_tests)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMBERLYN_TSAN=ON >/dev/null
cmake --build "$build" --parallel "${BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"
cd "$build"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp}
# Test programs that are not built here are registered as "..._NOT_BUILT" without a label.
ctest --output-on-failure --parallel "${TEST_JOBS:-$(nproc)}" --timeout 300 -L unit "$@"
