#!/usr/bin/env bash
# On demand: the memory the sample node's components hold after the till
# has been played in a loop. Starts the sample node (scripts/run-store.sh)
# with a display of its own (an Xvfb on a free display number, so that the
# simulated devices join), then for MINUTES plays, round after round:
# scripts/till.sh (an order sold, totalled and paid on POS 1, then the
# device till; nobody swipes a card or closes the drawer, so those two
# steps wait SWIPE_SECONDS and DRAWER_SECONDS and count as failed),
# scripts/till.sh clock, and every tenth round scripts/till.sh audit.
# The anonymous resident memory (RssAnon of /proc/PID/status: what the
# process holds itself) and the whole resident set (VmRSS) of every
# component of the node's component list, of the hypervisor and of the
# launcher gatherer (the hypervisor's parent) are sampled at the start, after the first round, every
# SAMPLE_MINUTES and at the end, and so are the persistence component's
# agents (scullery1 ...: its children, which hold the node's largest
# anonymous memory: SQLite's caches and what their worker threads' heaps
# keep); the table goes to
# standard output, with each one's growth per hour over the second half of
# the loop, and every sample to OUT/samples.txt. The node and the Xvfb are stopped at the
# end (by their own pids and the run command's stop).
#
#   bench/till-memory.sh [MINUTES]      (default 60)
#
# Environment: BUILD_DIR (default build/till-memory: a build and node of
# its own, so that the run command's build/run can be rebuilt meanwhile;
# its node has network and IPC namespaces and a temporary folder of its
# own, so it may run beside another sample node), OUT (default
# BUILD_DIR/till-memory), SWIPE_SECONDS (default 2), DRAWER_SECONDS
# (default 2), SAMPLE_MINUTES (default 10), JOBS.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
MINUTES=${1:-60}
export BUILD_DIR=${BUILD_DIR:-build/till-memory}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
OUT=${OUT:-$BUILD_DIR/till-memory}
export SWIPE_SECONDS=${SWIPE_SECONDS:-2} DRAWER_SECONDS=${DRAWER_SECONDS:-2}
SAMPLE_MINUTES=${SAMPLE_MINUTES:-10}
WARDEN="$BUILD_DIR/bin/warden"
mkdir -p "$OUT"
SAMPLES="$OUT/samples.txt"
: >"$SAMPLES"
: >"$OUT/rounds.txt"

# A display of our own: the first free number from 90 on.
XVFB_PID=
for n in $(seq 90 120); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$OUT/xvfb.log" 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  if [ -e "/tmp/.X11-unix/X$n" ]; then
    export DISPLAY=":$n"
    break
  fi
  kill "$XVFB_PID" 2>/dev/null
  XVFB_PID=
done
[ -n "$XVFB_PID" ] || { echo "no Xvfb could be started" >&2; exit 1; }

STARTED=
finish() {
  [ -n "$STARTED" ] && scripts/run-store.sh stop >/dev/null 2>&1
  kill "$XVFB_PID" 2>/dev/null
}
trap finish EXIT

scripts/run-store.sh >"$OUT/run-store.txt" 2>&1 || { cat "$OUT/run-store.txt" >&2; exit 1; }
STARTED=1

# rss PID: its anonymous resident memory (RssAnon: heap, stacks, the
# memory it holds itself) and its whole resident set (VmRSS, with its
# mapped files and shared memory, which the kernel may drop and read back
# under memory pressure), in kB: "ANON RSS" (empty when it is gone).
rss() {
  awk '/^RssAnon:/ { a = $2 } /^VmRSS:/ { r = $2 } END { if (a != "") print a, r }' "/proc/$1/status" 2>/dev/null
}
parent() { sed -n 's/^PPid:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null; }

# sample LABEL: one line per running component, "LABEL NAME PID ANON_KB
# RSS_KB SECONDS" (SECONDS since the loop began, 0 before it), then the
# persistence component's agents (its children, "scullery1" ... in the
# order the kernel lists them), the hypervisor (every component's parent)
# and the launcher (its parent).
sample() {
  local label=$1 name pid kb warden_pid= child n seconds=0
  [ -n "${start:-}" ] && seconds=$(($(date +%s) - start))
  while read -r name pid; do
    kb=$(rss "$pid")
    [ -n "$kb" ] && echo "$label $name $pid $kb $seconds" >>"$SAMPLES"
    [ -n "$warden_pid" ] || warden_pid=$(parent "$pid")
    if [ "$name" = larder ]; then
      n=0
      for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
        n=$((n + 1))
        kb=$(rss "$child")
        [ -n "$kb" ] && echo "$label scullery$n $child $kb $seconds" >>"$SAMPLES"
      done
    fi
  done < <(scripts/run-store.sh exec "$WARDEN" --list 2>/dev/null |
    sed -n 's/.*<component name="\([^"]*\)" .* status="1" pid="\([0-9]*\)".*/\1 \2/p')
  [ -n "$warden_pid" ] || return 0
  kb=$(rss "$warden_pid")
  [ -n "$kb" ] && echo "$label warden $warden_pid $kb $seconds" >>"$SAMPLES"
  pid=$(parent "$warden_pid")
  kb=$(rss "$pid")
  [ -n "$kb" ] && echo "$label gatherer $pid $kb $seconds" >>"$SAMPLES"
}

# Until the node's components are up (the device host lists its services).
for _ in $(seq 1 120); do
  scripts/run-store.sh exec "$WARDEN" --list 2>/dev/null | grep -q '<service name="TillDrawer"' && break
  sleep 0.5
done
sample start

rounds=0 failed_rounds=0
start=$(date +%s)
end=$((start + MINUTES * 60))
next_sample=$((start + SAMPLE_MINUTES * 60))
while [ "$(date +%s)" -lt "$end" ]; do
  rounds=$((rounds + 1))
  ok=1
  scripts/till.sh >>"$OUT/rounds.txt" 2>&1 || ok=0
  scripts/till.sh clock >>"$OUT/rounds.txt" 2>&1 || ok=0
  if [ $((rounds % 10)) = 0 ]; then scripts/till.sh audit >>"$OUT/rounds.txt" 2>&1 || ok=0; fi
  [ $ok = 1 ] || failed_rounds=$((failed_rounds + 1))
  [ $rounds = 1 ] && sample "round1"
  if [ "$(date +%s)" -ge "$next_sample" ]; then
    sample "min$(((next_sample - start) / 60))"
    next_sample=$((next_sample + SAMPLE_MINUTES * 60))
  fi
done
sample end
sales=$(grep -c 'tender 20.00 cash (tender 1) *code 0' "$OUT/rounds.txt")

echo "$rounds rounds in $MINUTES min ($sales sales paid; $failed_rounds rounds with a step not acknowledged," \
  "the unswiped card and the open drawer count); every sample (label name pid anon rss seconds): $SAMPLES"
# "late kB/h": the anonymous memory's growth per hour over the second half
# of the loop (from the last sample taken by half its time to the end), so
# that what the first rounds fill (caches, pools, the arenas of threads)
# does not count; empty when no sample fell in the first half.
printf '%-14s %8s %35s %26s\n' "" "" "anonymous (RssAnon) kB" "resident (VmRSS) kB"
printf '%-14s %8s %8s %8s %8s %8s %8s %8s %8s\n' component pid start round1 end "late/h" start round1 end
awk '
  { anon[$2, $1] = $4; res[$2, $1] = $5; pid[$2] = $3; names[$2] = 1 }
  $1 == "end" { last = $6 }
  { at[NR] = $6; who[NR] = $2; kb[NR] = $4; label[NR] = $1 }
  END {
    for (i = 1; i <= NR; ++i)
      if (label[i] != "start" && label[i] != "end" && at[i] <= last / 2) { mid_at[who[i]] = at[i]; mid[who[i]] = kb[i] }
    for (n in names) {
      slope = ""
      if (n in mid && last > mid_at[n] && anon[n, "end"] != "")
        slope = sprintf("%+d", (anon[n, "end"] - mid[n]) * 3600 / (last - mid_at[n]))
      printf "%-14s %8s %8s %8s %8s %8s %8s %8s %8s\n", n, pid[n], anon[n, "start"], anon[n, "round1"], anon[n, "end"],
        slope, res[n, "start"], res[n, "round1"], res[n, "end"]
    }
  }' "$SAMPLES" | sort
# A component restarted during the run has another pid at the end.
awk '$1 == "start" { s[$2] = $3 } $1 == "end" && s[$2] != "" && s[$2] != $3 { print "restarted: " $2 }' "$SAMPLES"
