#!/usr/bin/env bash
# Builds the fuzz build (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, folder build/fuzz) and runs fuzz targets of
# tests/fuzz.
#   scripts/fuzz.sh [options] [TARGET...]      (every target by default)
#     --time SECONDS    run each target this long (default 30)
#     --runs N          run each target for N executions instead (with
#                       --time as well: until either is reached)
#     --parallel N      run N targets at a time (default 1)
#     --fork N          run each target in N processes (libFuzzer's -fork;
#                       --runs then counts the executions of all of them,
#                       and a crash, time-out or memory limit ends the run).
#                       Each job reads its share of the corpus anew: a target
#                       whose inputs take milliseconds spends most of a job
#                       reading, and runs slower forked than in one process
#     --nice            run the targets at the lowest CPU priority
#     --corpus DIR      keep the corpora grown by the runs in DIR/<target>
#                       (default: a folder of this checkout's own under
#                       ${XDG_CACHE_HOME:-~/.cache}/quenzo-fuzz)
#     --update-seeds    add the new inputs to tests/fuzz/corpus/<target>
#                       instead (then minimise them with libFuzzer's -merge)
#     --no-build        use the fuzz build as it stands
#     --list            the target names, one per line
# Every run reads the target's seeds and regression inputs, with a memory
# limit of 2 GB and 10 s per input. On a finding the script prints the
# reproducing input and its file (kept in the fuzz build's findings/), and
# exits with status 1 once every target has ended. Each run's log and
# figures are in the fuzz build's fuzz-logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${FUZZ_BUILD_DIR:-build/fuzz}
JOBS=${JOBS:-$(nproc)}
FUZZ_DIR=tests/fuzz

seconds=30
time_given=0
runs=""
parallel=1
fork=""
nice_level=""
# One corpus folder per checkout, so that checkouts never share one.
corpus_root="${XDG_CACHE_HOME:-$HOME/.cache}/quenzo-fuzz/$(basename "$PWD")-$(pwd -P | cksum | cut -d' ' -f1)"
update_seeds=0
build=1
targets=()

all_targets() {
  local f
  for f in "$FUZZ_DIR"/*_fuzz.cpp; do
    f=${f##*/}
    echo "${f%_fuzz.cpp}"
  done
}

while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds=$2; time_given=1; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --fork) fork=$2; shift 2 ;;
    --nice) nice_level=19; shift ;;
    --corpus) corpus_root=$2; shift 2 ;;
    --update-seeds) update_seeds=1; shift ;;
    --no-build) build=0; shift ;;
    --list) all_targets; exit 0 ;;
    -h | --help) sed -n '2,28p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(all_targets)
for t in "${targets[@]}"; do
  [ -f "$FUZZ_DIR/${t}_fuzz.cpp" ] || { echo "fuzz: no target $t (see --list)" >&2; exit 2; }
done

# The longest input per target: one frame must fit a socket pair's buffer
# in a single write; texts of numbers and times are short.
max_len() {
  case "$1" in
    decimal | iso8601 | time_format) echo 256 ;;
    decimal_arith) echo 64 ;;
    datagram) echo 1100 ;;
    params) echo 8192 ;;
    inknet_stream) echo 4096 ;;
    inkport_stream) echo 512 ;;
    *) echo 65536 ;;
  esac
}

if [ "$build" = 1 ]; then
  bash scripts/setup.sh >/dev/null
  CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUENZO_FUZZ=ON \
    -DQUENZO_TESTS=OFF \
    -DQUENZO_WERROR=ON >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS" --target fuzz_all
fi

logs="$BUILD_DIR/fuzz-logs"
mkdir -p "$corpus_root" "$logs" "$BUILD_DIR/findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TZ=UTC

# Runs one target; its status is the fuzzer's.
run_target() {
  local t=$1
  local seeds="$FUZZ_DIR/corpus/$t" regressions="$FUZZ_DIR/regressions/$t"
  local work="$corpus_root/$t" log="$logs/$t.log" findings="$BUILD_DIR/findings/$t"
  local args=(-rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 -max_len="$(max_len "$t")"
              -print_final_stats=1 -artifact_prefix="$findings/")
  [ -n "$runs" ] && args+=(-runs="$runs")
  [ -z "$runs" ] || [ "$time_given" = 1 ] && args+=(-max_total_time="$seconds")
  # A forked run would count time-outs and memory limits and go on.
  [ -n "$fork" ] && args+=(-fork="$fork" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
  [ -f "$FUZZ_DIR/dict/$t.dict" ] && args+=(-dict="$FUZZ_DIR/dict/$t.dict")
  mkdir -p "$work" "$findings" "$seeds"
  local dirs=("$work" "$seeds")
  [ "$update_seeds" = 1 ] && dirs=("$seeds")
  [ -d "$regressions" ] && dirs+=("$regressions")
  local prefix=()
  [ -n "$nice_level" ] && prefix=(nice -n "$nice_level")
  local started="$logs/$t.started" status=0 input
  touch "$started"
  "${prefix[@]}" "$BUILD_DIR/bin/fuzz_$t" "${args[@]}" "${dirs[@]}" >"$log" 2>&1 || status=$?
  # A forked run reads its corpus through a merge, which skips an input
  # that fails, saying nothing but the file it leaves in findings/.
  while IFS= read -r input; do
    echo "fuzz: an input failed while the corpus was read; Test unit written to $input" >>"$log"
    status=1
  done < <(find "$findings" -type f -newer "$started")
  return "$status"
}

# The figures of a finished run, and on a finding the reproducing input.
report() {
  local t=$1 status=$2
  local log="$logs/$t.log"
  local execs rate cov
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ -z "$execs" ]; then
    # A forked run's last progress line: "#N: cov: ... time: Ss job: ...".
    local line seconds_run
    line=$(grep -a -E '^#[0-9]+: cov: ' "$log" | tail -1)
    execs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$line")
    seconds_run=$(sed -n 's/.* time: \([0-9]*\)s .*/\1/p' <<<"$line")
    [ -n "$execs" ] && [ "${seconds_run:-0}" -gt 0 ] && rate=$((execs / seconds_run))
  fi
  cov=$(grep -a -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)
  echo "fuzz: $t: status $status, ${execs:-?} executions, ${rate:-?} exec/s, ${cov:-no coverage line}"
  if [ "$status" != 0 ]; then
    echo "fuzz: $t: FINDING; the end of $log:"
    tail -n 40 "$log" | sed 's/^/    /'
    local input
    input=$(grep -a -o "Test unit written to [^ ]*" "$log" | tail -1 | sed 's/Test unit written to //')
    if [ -n "$input" ] && [ -f "$input" ]; then
      echo "fuzz: $t: reproducing input $input ($(stat -c %s "$input") bytes):"
      od -A x -t x1z -v "$input" | head -n 64 | sed 's/^/    /'
      echo "fuzz: replay with $BUILD_DIR/bin/fuzz_$t $input; keep it in $FUZZ_DIR/regressions/$t/ once fixed"
    fi
  fi
}

failed=0
declare -A pids=()
finish_one() {
  local done_pid status=0 t
  wait -n -p done_pid "${!pids[@]}" || status=$?
  t=${pids[$done_pid]}
  unset "pids[$done_pid]"
  report "$t" "$status"
  [ "$status" = 0 ] || failed=1
}
for t in "${targets[@]}"; do
  while [ ${#pids[@]} -ge "$parallel" ]; do finish_one; done
  run_target "$t" &
  pids[$!]=$t
done
while [ ${#pids[@]} -gt 0 ]; do finish_one; done
exit "$failed"
