#!/usr/bin/env bash
# Runs a sample store node: builds the node's programs (Release, in
# build/run), lays out a node in build/run/store (the working folder "bin"
# with the programs, the data directory "data" from examples/store/data, the
# sample update repository "sprout", the log folder "log") and starts it
# the way a store machine does, through the launcher `gatherer`, which
# checks the update repository and then runs `warden --service`. All of it
# runs in a private network namespace (only loopback, brought up, with
# 224.0.0.0/4 routed to it), so that a demo node never announces itself on
# a real store's network.
#
#   scripts/run-store.sh                start the node (returns when it answers)
#   scripts/run-store.sh exec CMD...    run a command inside the node's namespace
#   scripts/run-store.sh stop           stop the node (warden --stop)
#   scripts/run-store.sh demo [POS...]  a sale on POS 1 and 9 (scripts/sale-demo.sh)
#
# Environment: BUILD_DIR (default build/run), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build/run}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
RUN_DIR="$BUILD_DIR/store"
PIDFILE="$RUN_DIR/node.pid"
SCANNER_PIDFILE="$RUN_DIR/scanner.pid"
MODEFILE="$RUN_DIR/node.mode"
WARDEN="$BUILD_DIR/bin/warden"

node_pid() {
  [ -f "$PIDFILE" ] || return 1
  local pid
  pid=$(cat "$PIDFILE")
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

# Runs a command in the network namespace of the running node.
in_node() {
  local pid
  pid=$(node_pid) || { echo "no sample node is running" >&2; return 1; }
  if [ "$(cat "$MODEFILE")" = "-rn" ]; then
    nsenter --target "$pid" --net --user --preserve-credentials -- "$@"
  else
    nsenter --target "$pid" --net -- "$@"
  fi
}

# Ends the stand-in scanner (by the pid it was started with).
stop_scanner() {
  [ -f "$SCANNER_PIDFILE" ] || return 0
  kill "$(cat "$SCANNER_PIDFILE")" 2>/dev/null || true
  rm -f "$SCANNER_PIDFILE"
}

case "${1:-start}" in
  exec)
    shift
    in_node "$@"
    exit $?
    ;;
  stop)
    pid=$(node_pid) || { echo "no sample node is running"; stop_scanner; exit 0; }
    in_node "$WARDEN" --stop || true
    # The hypervisor stops its components (at most a few seconds each) and
    # ends with 0, the launcher with it; the namespace's holder leaves once
    # nothing of the node runs.
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || { stop_scanner; echo "sample node stopped"; exit 0; }
      sleep 0.1
    done
    echo "the node (pid $pid) did not stop within 30 s; its log: $RUN_DIR/log/warden.log" >&2
    exit 1
    ;;
  demo)
    shift
    exec bash scripts/sale-demo.sh "$@"
    ;;
  start) ;;
  *)
    sed -n '2,18p' "$0"
    exit 2
    ;;
esac

if node_pid >/dev/null; then
  echo "a sample node is already running (pid $(node_pid)); stop it with: scripts/run-store.sh stop"
  exit 1
fi

bash scripts/setup.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENZO_TESTS=OFF >/dev/null
# The node's programs (the launcher, the file mover, the hypervisor), the
# programs of the sample bundles (ticker: the sample component of clock and
# notes), the device libraries that the peripherals host looks up in its
# working folder, the database-driver plug-in that chronicler loads (found
# through LD_LIBRARY_PATH, which holds the working folder) and the loader
# plug-in of a store of one node (sololoader); ember is the outside program
# that kindler runs. A plug-in apr_dbd_NAME-1.so is built by the target
# apr_dbd_NAME. The persistence component (larder, its agent scullery and
# both database driver plug-ins) reads the sample deployment from
# larder.zip; bus_client sends the node single bus requests (see the README).
# The sale control component loads the calculator libraries by name from the
# build's libraries folder; rebater answers the discount events of the POS
# that work through the persistence service, and the store configuration
# service (outletboard) publishes its group through it.
NODE_FILES="bin/gatherer bin/potter bin/warden bin/chronicler bin/ticker bin/peripherals bin/kindler bin/sower lib/libinkdump.so lib/libinknet.so lib/libdrvprobe.so lib/libprinter.so lib/libcashdrawer.so lib/libbumpbar.so lib/libbuzzer.so lib/libcodeeye.so lib/libsimpleinput.so lib/apr_dbd_stowage-1.so lib/apr_dbd_stowlocal-1.so lib/libsololoader.so"
targets="ember larder_zip larder scullery bus_client tabulon liblevier librebater rebater fake_printer scanner_port outletboard"
for file in $NODE_FILES; do
  name=$(basename "$file" .so)
  name=${name#lib}
  targets="$targets ${name%-1}"
done
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target $targets

# A store machine's folders: the working folder "bin" (the programs, the
# launcher's gatherer.cfg, the installed version text), its siblings "data"
# (the launcher's default data path), "sprout" (the update repository),
# "python" (the node's interpreter) and "log"; the launcher stages updates
# in "updates" and keeps its backup in "sproutbkp" beside them.
rm -rf "$RUN_DIR/bin" "$RUN_DIR/data" "$RUN_DIR/sprout" "$RUN_DIR/python" "$RUN_DIR/updates" "$RUN_DIR/sproutbkp"
mkdir -p "$RUN_DIR/bin" "$RUN_DIR/log" "$RUN_DIR/receipts"
cp -r examples/store/data "$RUN_DIR/data"
for file in $NODE_FILES; do
  ln -sf "$BUILD_DIR/$file" "$RUN_DIR/bin/"
done
# The deployment (DDL, scripts, procedures) in the node's working folder,
# where the components read it; a deployment bundle joins the node once its
# program is built (examples/store/deployment/bundles), and one that reaches
# its databases through the persistence service (not embedded) once larder
# is built too.
cp "$BUILD_DIR/larder.zip" "$RUN_DIR/bin/larder.zip"
for bundle in examples/store/deployment/bundles/*/; do
  program=$(sed -n 's:.*<key name="ExecutableModule"><string>\([^<]*\)</string>.*:\1:p' "$bundle/loader.cfg")
  [ -n "$program" ] && [ -x "$BUILD_DIR/bin/$program" ] || continue
  if [ "$program" != larder ] && [ ! -x "$BUILD_DIR/bin/larder" ] &&
     ! grep -q '<key name="EmbeddedDB"><string>true</string></key>' "$bundle/loader.cfg"; then
    continue
  fi
  cp -r "$bundle" "$RUN_DIR/data/bundles/"
done
# The outside program that the kindler bundle runs lives in its folder.
cp "$BUILD_DIR/bin/ember" "$RUN_DIR/data/bundles/kindler/ember"
# The sample update repository that sower serves, beside the data folder:
# its version and bin folder, and this node's bundle files as the
# repository's copies of its data (kept current by DATAFILE_MODIFIED).
cp -r examples/store/sprout "$RUN_DIR/sprout"
(cd "$RUN_DIR/data" && find bundles -name 'loader*.cfg') | while read -r file; do
  mkdir -p "$RUN_DIR/sprout/data/store1/$(dirname "$file")"
  cp "$RUN_DIR/data/$file" "$RUN_DIR/sprout/data/store1/$file"
done
# The launcher updates the node from that repository as a local update
# folder ("../sprout"); the node starts installed at the repository's
# version, so the first start has nothing to install. When the
# repository's version text changes, the launcher asks the node's
# interpreter ("../python/bin/python -c SCRIPT") for the platform's name;
# the sample node has no interpreter of its own, so a stand-in names the
# platform of the sample repository (otherwise the launcher logs that it
# found none and takes that same name).
mkdir -p "$RUN_DIR/python/bin"
printf '#!/bin/sh\nprintf linux-redhat-x86_64\n' >"$RUN_DIR/python/bin/python"
chmod 755 "$RUN_DIR/python/bin/python"
cp examples/store/sprout/.sproutversion "$RUN_DIR/bin/.sproutversion"
cat >"$RUN_DIR/bin/gatherer.cfg" <<'CFG'
<SproutClient>
	<NodeId>store1</NodeId>
	<LocalFolder>../sprout</LocalFolder>
</SproutClient>
CFG

# The stand-in barcode scanner: a pseudo-terminal whose slave is the port
# "scanner.tty" of the scanner device Scan1.
stop_scanner
setsid "$BUILD_DIR/bin/scanner_port" "$RUN_DIR" >"$RUN_DIR/log/scanner_port.out" 2>&1 </dev/null &
echo $! >"$SCANNER_PIDFILE"
for _ in $(seq 1 50); do
  [ -L "$RUN_DIR/scanner.tty" ] && break
  sleep 0.1
done
# The node's working folder is bin, where the device finds its port.
ln -sfn ../scanner.tty "$RUN_DIR/bin/scanner.tty"

# As root a network namespace alone; otherwise inside a user namespace that
# maps the caller to root.
MODE=
for flags in -n -rn; do
  if unshare $flags true >/dev/null 2>&1; then
    MODE=$flags
    break
  fi
done
if [ -z "$MODE" ]; then
  echo "cannot create a private network namespace (unshare -n and -rn refused); the sample node is not started" >&2
  exit 1
fi
echo "$MODE" >"$MODEFILE"
rm -f "$PIDFILE"

# The namespace's first process is its holder: it starts the sample's
# network printer (which ends once the holder is gone), runs the launcher
# and, when the launcher has ended (the node stopped, or an update handed
# the node over to the file mover and a new launcher), stays until nothing
# but the printer runs in the namespace.
cd "$RUN_DIR/bin"
PATH="$BUILD_DIR/bin:$PATH" LD_LIBRARY_PATH="$BUILD_DIR/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
WARDENLOGFILE="$RUN_DIR/log/warden.log" setsid unshare $MODE -- sh -c '
  ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1 || exit 1
  echo $$ >"$1"
  "$2" --port 9100 --record "$3" --until-gone $$ >/dev/null &
  printer=$!
  ./gatherer
  while :; do
    others=
    for p in /proc/[0-9]*; do
      case "$p" in "/proc/$$" | "/proc/$printer") continue ;; esac
      [ /proc/$$/ns/net -ef "$p/ns/net" ] && others=1 && break
    done
    [ -z "$others" ] && exit 0
    sleep 1
  done
' sh "$PIDFILE" "$BUILD_DIR/bin/fake_printer" "$RUN_DIR/receipts/counter.bin" \
  >"$RUN_DIR/log/warden.out" 2>&1 </dev/null &

for _ in $(seq 1 100); do
  if node_pid >/dev/null && in_node "$WARDEN" --list >/dev/null 2>&1; then
    cat <<EOF
The sample node runs (pid $(node_pid)) in a private network namespace.
  log:           $RUN_DIR/log/warden.log   (standard output: $RUN_DIR/log/warden.out)
  data:          $RUN_DIR/data   (programs: $RUN_DIR/bin, update repository: $RUN_DIR/sprout)
  components:    scripts/run-store.sh exec $WARDEN --list
  start one:     scripts/run-store.sh exec $WARDEN --compstart notes
  any command:   scripts/run-store.sh exec COMMAND...   (runs inside the node's namespace)
  a sale:        scripts/run-store.sh demo   (POS 1 and POS 9, with tabulon --test)
  scan a code:   echo 4006381333931 > $RUN_DIR/scanner.in   (the scanner Scan1; what it is sent: $RUN_DIR/scanner.out)
  stop it:       scripts/run-store.sh stop
EOF
    exit 0
  fi
  sleep 0.1
done
echo "the node did not answer within 10 s; see $RUN_DIR/log/warden.out" >&2
exit 1
