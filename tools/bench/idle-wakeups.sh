#!/usr/bin/env bash
# How often the application wakes while it is connected and idle. Runs the main job
# (build/tools/run/tamberlyn-run, as tools/run.sh does) with --hold-idle (held once connected,
# the menu closed and no window open; with --windows, --hold: the details and settings windows
# open), and over the hold counts,
# for the application's process:
#   wakeups      its threads woken from outside the process: its timers firing, its sockets
#                (perf's sched_waking events whose waker is none of its threads);
#   switches     the context switches of all its threads (voluntary and not, from
#                /proc/<pid>/task/*/status), which also count every hand-over between them;
#   CPU          user and system time.
# Needs root (the main job's namespaces) and perf (linux-perf). Nothing is built here.
#
#   sudo tools/bench/idle-wakeups.sh [--windows] [SECONDS, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
hold=--hold-idle
if [ "${1:-}" = --windows ]; then hold=--hold; shift; fi
seconds=${1:-60}
work=$(mktemp -d)
runner=
finish() {
  # The run cleans up after itself on SIGINT, as on Ctrl-C.
  if [ -n "$runner" ] && kill -0 "$runner" 2>/dev/null; then
    kill -INT "$runner"
    wait "$runner" || true
  fi
  rm -rf "$work"
}
trap finish EXIT

"$build/tools/run/tamberlyn-run" "$hold" $((seconds + 20)) --out "$work/pictures" >"$work/run.log" 2>&1 &
runner=$!
for _ in $(seq 1 120); do
  grep -q '^Holding' "$work/run.log" 2>/dev/null && break
  kill -0 "$runner" 2>/dev/null || { cat "$work/run.log" >&2; exit 1; }
  sleep 1
done
grep -q '^Holding' "$work/run.log" || { echo "the run did not get to its hold" >&2; exit 1; }
# The connection's first seconds (its banner, the run's last requests) settle first.
sleep 15

# The application is the Tamberlyn process below this run (other runs may have their own).
app=
for pid in $(pgrep -x Tamberlyn); do
  at=$pid
  while [ "${at:-1}" -gt 1 ]; do
    at=$(awk '{print $4}' "/proc/$at/stat" 2>/dev/null || true)
    if [ "$at" = "$runner" ]; then app=$pid; break 2; fi
  done
done
[ -n "$app" ] || { echo "no application below the run" >&2; exit 1; }

threads=$(ls "/proc/$app/task")
switches() {
  cat /proc/"$app"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ {s += $2} END {print s}'
}
cpu() { awk '{print $14 + $15}' "/proc/$app/stat"; }
filter=$(printf 'pid == %s || ' $threads)
s0=$(switches) c0=$(cpu)
perf record -q -a -o "$work/perf.data" -e sched:sched_waking --filter "${filter% || }" -- sleep "$seconds" 2>/dev/null
s1=$(switches) c1=$(cpu)
perf script -i "$work/perf.data" -F tid 2>/dev/null |
  awk -v threads="$threads" -v s="$seconds" -v sw=$((s1 - s0)) -v ticks=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" '
    BEGIN { n = split(threads, t, " "); for (i = 1; i <= n; i++) own[t[i]] = 1 }
    { if ($1 in own) handed++; else woken++ }
    END {
      printf "connected and idle for %d s (application pid %s, %d threads):\n", s, "'"$app"'", n
      printf "  wakeups   %5d  %.2f/s   (woken from outside the process)\n", woken, woken / s
      printf "  switches  %5d  %.2f/s   (all threads; %d hand-overs between them)\n", sw, sw / s, handed
      printf "  CPU       %.1f ms/s\n", ticks * 1000 / hz / s
    }'
# The run disconnects, quits and cleans up on its own after the hold.
wait "$runner" && runner= || { status=$?; runner=; tail -3 "$work/run.log" >&2; exit $status; }
