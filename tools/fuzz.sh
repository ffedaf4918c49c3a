#!/usr/bin/env bash
# Builds the fuzzing build (clang, libFuzzer, ASan, UBSan) and runs every registered fuzzer from
# its seed corpus, several at once. Each run's new inputs go to a scratch corpus, never into the
# checked-in one. Prints each target's executions; a crash, leak, timeout or out-of-memory fails
# the run and prints the reproducer.
#
#   tools/fuzz.sh [--time SECONDS] [--jobs N] [--no-build | --build-only] [NAME...]
#
# --time   how long each target runs (default 600)
# --jobs   how many targets run at once (default: half the cores)
# --build-only  builds the targets and runs none (CI times the two apart)
# NAME     only these targets (as listed in <build>/fuzzers.txt)
# BUILD_DIR chooses the build folder (default build-fuzz); FUZZ_OUT where runs keep their
# corpora, logs and reproducers (default <build>/fuzz-runs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
seconds=600
jobs=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
do_build=1
names=()
while [ $# -gt 0 ]; do
  case $1 in
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --build-only) do_build=2; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) names+=("$1"); shift ;;
  esac
done

if [ $do_build -ge 1 ]; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTAMBERLYN_FUZZ=ON >/dev/null
  cmake --build "$build" --parallel "${BUILD_JOBS:-$(nproc)}" --target fuzzers
  [ $do_build -eq 2 ] && exit 0
fi

list=$build/fuzzers.txt
[ -f "$list" ] || { echo "fuzz.sh: $list is missing; configure with -DTAMBERLYN_FUZZ=ON" >&2; exit 2; }
out=${FUZZ_OUT:-$build/fuzz-runs}
mkdir -p "$out"

# Leaks and undefined behaviour end a run; a reproducer is kept under $out/<name>/.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() { # name executable corpus dictionary
  local name=$1 exe=$2 corpus=$3 dict=$4 dir=$out/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024
              -max_len=65536 -print_final_stats=1 -artifact_prefix="$dir/")
  [ -n "$dict" ] && args+=(-dict="$dict")
  local rc=0
  "$exe" "${args[@]}" "$dir/corpus" "$corpus" >"$dir/log" 2>&1 || rc=$?
  echo $rc >"$dir/rc"
}

selected=()
while IFS=$'\t' read -r name exe corpus dict; do
  [ -n "$name" ] || continue
  if [ ${#names[@]} -gt 0 ] && ! printf '%s\n' "${names[@]}" | grep -qxF "$name"; then
    continue
  fi
  selected+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  # The shell's own "Aborted" notes would only repeat what the summary below says.
  run_one "$name" "$exe" "$corpus" "$dict" 2>/dev/null &
done <"$list"
wait || true

[ ${#selected[@]} -gt 0 ] || { echo "fuzz.sh: no fuzzer matched" >&2; exit 2; }
failed=0
printf '%-28s %14s  %s\n' target executions result
for name in "${selected[@]}"; do
  dir=$out/$name
  rc=$(cat "$dir/rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    printf '%-28s %14s  %s\n' "$name" "${execs:-?}" ok
  else
    printf '%-28s %14s  %s\n' "$name" "${execs:-?}" "FAILED (exit $rc)"
    failed=1
  fi
done
for name in "${selected[@]}"; do
  dir=$out/$name
  [ "$(cat "$dir/rc" 2>/dev/null || echo 1)" -eq 0 ] && continue
  echo
  echo "== $name: $dir/log (last lines)"
  tail -n 60 "$dir/log"
  for artifact in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$dir"/slow-unit-*; do
    [ -f "$artifact" ] || continue
    echo "-- reproducer $artifact ($(stat -c %s "$artifact") bytes), hex:"
    head -c 4096 "$artifact" | od -An -tx1 -v | tr -d ' \n' | fold -w 128
    echo
  done
done
exit $failed
