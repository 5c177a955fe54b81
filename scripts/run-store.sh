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
#   scripts/run-store.sh direct         start it with `warden --service` alone,
#                                       its programs already in place (no launcher,
#                                       no update check)
#   scripts/run-store.sh desktop        start it as the default does, on an X display of
#                                       its own (an Xvfb with a tray host), so that the
#                                       monitor and the simulated devices run without a desktop
#   scripts/run-store.sh screenshot [FILE]
#                                       show the monitor's window and save the node's
#                                       screen as a PNG (default build/run/store/log/monitor.png)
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
DISPLAYFILE="$RUN_DIR/node.display"
XVFB_PIDFILE="$RUN_DIR/xvfb.pid"
TRAY_PIDFILE="$RUN_DIR/tray.pid"
WARDEN="$BUILD_DIR/bin/warden"

node_pid() {
  [ -f "$PIDFILE" ] || return 1
  local pid
  pid=$(cat "$PIDFILE")
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

# Runs a command in the network (and System V IPC) namespace of the running
# node.
in_node() {
  local pid
  pid=$(node_pid) || { echo "no sample node is running" >&2; return 1; }
  case "$(cat "$MODEFILE")" in
    -r*) nsenter --target "$pid" --net --ipc --user --preserve-credentials -- "$@" ;;
    *) nsenter --target "$pid" --net --ipc -- "$@" ;;
  esac
}

# Ends the stand-in scanner (by the pid it was started with).
stop_scanner() {
  [ -f "$SCANNER_PIDFILE" ] || return 0
  kill "$(cat "$SCANNER_PIDFILE")" 2>/dev/null || true
  rm -f "$SCANNER_PIDFILE"
}

# Ends the X display of the desktop start (its tray host, then its server),
# by the pids they were started with.
stop_desktop() {
  local file
  for file in "$TRAY_PIDFILE" "$XVFB_PIDFILE"; do
    [ -f "$file" ] || continue
    kill "$(cat "$file")" 2>/dev/null || true
    rm -f "$file"
  done
}

# The X tools against the node's display, bounded in time; a session bus
# address that leads nowhere, so that no bus daemon is reached or launched.
x_run() {
  DISPLAY=$NODE_DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/no-session-bus timeout 10 "$@"
}

# The monitor's icon in the desktop start's tray host: the host's strip
# (its window "panel") holds it as a small child window; "X Y" of its
# centre, nothing when it is not there yet.
tray_icon_centre() {
  local strip
  strip=$(x_run xwininfo -name panel 2>/dev/null | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p')
  [ -n "$strip" ] || return 0
  # "     0x600003 (has no name): ()  24x24+170+8  +994+8"
  x_run xwininfo -id "$strip" -children 2>/dev/null |
    sed -n 's/.*0x[0-9a-f]* .* \([0-9]*\)x\([0-9]*\)[-+][0-9]*[-+][0-9]* *+\(-*[0-9]*\)+\(-*[0-9]*\)$/\1 \2 \3 \4/p' |
    while read -r width height x y; do
      [ "$width" -ge 8 ] && [ "$width" -le 64 ] && [ "$height" -le 64 ] || continue
      echo "$((x + width / 2)) $((y + height / 2))"
      break
    done
}

# Shows the monitor's window (a double click on its tray icon, as a person
# would) when the node runs on the desktop start's display, then saves the
# screen into the file.
screenshot() {
  local file=${1:-$RUN_DIR/log/monitor.png} centre shown=
  node_pid >/dev/null || { echo "no sample node is running" >&2; return 1; }
  NODE_DISPLAY=$(cat "$DISPLAYFILE" 2>/dev/null || true)
  if [ -z "$NODE_DISPLAY" ]; then
    echo "the node runs without a display, so without the monitor: start it with scripts/run-store.sh desktop" >&2
    echo "(or with DISPLAY set)" >&2
    return 1
  fi
  case "$file" in /*) ;; *) file="$ROOT/$file" ;; esac
  mkdir -p "$(dirname "$file")"
  # The monitor starts a few seconds after the node answers (at most 60 s).
  for _ in $(seq 1 60); do
    x_run xwininfo -name "Hypervisor Monitor" 2>/dev/null | grep -q 'Map State: IsViewable' && { shown=1; break; }
    if [ -f "$TRAY_PIDFILE" ]; then
      centre=$(tray_icon_centre)
      # shellcheck disable=SC2086
      [ -z "$centre" ] || x_run xdotool mousemove $centre click --repeat 2 --delay 120 1 >/dev/null 2>&1
    fi
    sleep 1
  done
  if [ -z "$shown" ]; then
    echo "the monitor's window is not shown on $NODE_DISPLAY: show it (a double click on its tray icon) and ask again;" >&2
    echo "the screen is saved as it is" >&2
  fi
  sleep 1  # its table is filled when it is shown
  local said
  if ! said=$(x_run "$BUILD_DIR/bin/screen_grab" "$file" 2>&1); then
    echo "the screen of $NODE_DISPLAY could not be saved: $said" >&2
    return 1
  fi
  echo "the screen of $NODE_DISPLAY: $file"
}

case "${1:-start}" in
  screenshot)
    shift
    screenshot "$@"
    exit $?
    ;;
  exec)
    shift
    in_node "$@"
    exit $?
    ;;
  stop)
    pid=$(node_pid) || { echo "no sample node is running"; stop_scanner; stop_desktop; exit 0; }
    in_node "$WARDEN" --stop || true
    # The hypervisor stops its components (at most a few seconds each) and
    # ends with 0, the launcher with it; the namespace's holder leaves once
    # nothing of the node runs.
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || { stop_scanner; stop_desktop; echo "sample node stopped"; exit 0; }
      sleep 0.1
    done
    echo "the node (pid $pid) did not stop within 30 s; its log: $RUN_DIR/log/warden.log" >&2
    exit 1
    ;;
  demo)
    shift
    exec bash scripts/sale-demo.sh "$@"
    ;;
  start | direct | desktop) ;;
  *)
    sed -n '2,26p' "$0"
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
# larder.zip; bus_client sends the node single bus requests (see the README
# and scripts/till.sh), test_component records events for till.sh's audit
# look and, with production_system, plays the services outside the store
# system (the bundles i18n, posstates, posactions, httpinterface and
# production). The simulated devices (the driver mirage and the
# interface libraries of their types) join the node when it has a display.
# The sale control component loads the calculator libraries by name from the
# build's libraries folder; rebater answers the discount events of the POS
# that work through the persistence service, and the store configuration
# service (outletboard) publishes its group through it, as the back-office
# component (Bursar) stores its time punches and reads its users. The POS
# controller (tillmind) reloads every POS at its start from the store
# configuration, the cash drawers and the order services.
NODE_FILES="bin/gatherer bin/potter bin/warden bin/lookout bin/chronicler bin/ticker bin/test_component bin/production_system bin/peripherals bin/kindler bin/sower bin/galley lib/libinkdump.so lib/libinknet.so lib/libdrvprobe.so lib/libprinter.so lib/libcashdrawer.so lib/libbumpbar.so lib/libbuzzer.so lib/libcodeeye.so lib/libsimpleinput.so lib/libmirage.so lib/liblinedisplay.so lib/libmsr.so lib/libeft.so lib/libfiscalprinter.so lib/apr_dbd_stowage-1.so lib/apr_dbd_stowlocal-1.so lib/libsololoader.so"
targets="ember larder_zip larder scullery bus_client tabulon liblevier librebater rebater fake_printer scanner_port outletboard Bursar tillmind screen_grab"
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
rm -rf "$RUN_DIR/bin" "$RUN_DIR/data" "$RUN_DIR/sprout" "$RUN_DIR/python" "$RUN_DIR/updates" "$RUN_DIR/sproutbkp" "$RUN_DIR/tmp"
mkdir -p "$RUN_DIR/bin" "$RUN_DIR/log" "$RUN_DIR/receipts" "$RUN_DIR/tmp"
cp -r examples/store/data "$RUN_DIR/data"
# The desktop start's display: an Xvfb on the first free display number
# from 90 on, reached through its socket file only (no TCP), and a tray host
# (trayer) on it, where the monitor puts its icon; both end with the node
# (scripts/run-store.sh stop ends them by their pids).
stop_desktop
if [ "${1:-start}" = desktop ]; then
  for n in $(seq 90 130); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    setsid Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$RUN_DIR/log/xvfb.log" 2>&1 </dev/null &
    echo $! >"$XVFB_PIDFILE"
    for _ in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      sleep 0.1
    done
    [ -e "/tmp/.X11-unix/X$n" ] && export DISPLAY=":$n" && break
    stop_desktop
  done
  [ -n "${DISPLAY:-}" ] && [ -f "$XVFB_PIDFILE" ] || { echo "no Xvfb display could be started" >&2; exit 1; }
  export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/no-session-bus
  setsid trayer --edge top --align right --widthtype pixel --width 200 --height 40 --SetDockType false \
    --transparent false >"$RUN_DIR/log/trayer.log" 2>&1 </dev/null &
  echo $! >"$TRAY_PIDFILE"
fi
printf '%s\n' "${DISPLAY:-}" >"$DISPLAYFILE"

# A bundle of the node's own components joins the node once its program is
# one of the node's files (NODE_FILES); the hypervisor's monitor only when
# the node has a display, where its window goes.
for bundle in "$RUN_DIR"/data/bundles/*/; do
  program=$(sed -n 's:.*<key name="ExecutableModule"><string>\([^<]*\)</string>.*:\1:p' "$bundle/loader.cfg")
  case " $NODE_FILES " in
    *" bin/$program "*) ;;
    *) rm -rf "$bundle" ;;
  esac
done
if [ -n "${DISPLAY:-}" ]; then
  MONITOR_NOTE="lookout on the display $DISPLAY (its tray icon; a picture: scripts/run-store.sh screenshot)"
else
  rm -rf "$RUN_DIR/data/bundles/lookout"
  MONITOR_NOTE="none: the node runs without the monitor lookout, which needs a display"
fi
# A store machine starts with the launcher and the file mover in its
# working folder; the launcher installs the rest from the update repository
# (below). Started directly, the node gets every program in place.
START=${1:-start}
for file in $NODE_FILES; do
  case "$START:$file" in
    direct:* | *:bin/gatherer | *:bin/potter) ln -sf "$BUILD_DIR/$file" "$RUN_DIR/bin/" ;;
  esac
done
# The deployment (DDL, scripts, procedures) in the node's working folder,
# where the components read it; a deployment bundle joins the node once its
# program is built (examples/store/deployment/bundles), and one that reaches
# its databases through the persistence service (not embedded) once larder
# is built too.
[ "$START" = direct ] && cp "$BUILD_DIR/larder.zip" "$RUN_DIR/bin/larder.zip"
for bundle in examples/store/deployment/bundles/*/; do
  program=$(sed -n 's:.*<key name="ExecutableModule"><string>\([^<]*\)</string>.*:\1:p' "$bundle/loader.cfg")
  [ -n "$program" ] && [ -x "$BUILD_DIR/bin/$program" ] || continue
  if [ "$program" != larder ] && [ ! -x "$BUILD_DIR/bin/larder" ] &&
     ! grep -q '<key name="EmbeddedDB"><string>true</string></key>' "$bundle/loader.cfg"; then
    continue
  fi
  cp -r "$bundle" "$RUN_DIR/data/bundles/"
done
# With a display the host also gets the simulated devices, their windows
# on that display: the node's network namespace does not hide it, since
# the X server is reached through its socket file (a display reached over
# TCP, such as one forwarded by a remote shell, is not reachable from the
# namespace). Without one they are left out, so that the host does not
# run windows nobody sees.
PERIPHERALS_CFG="$RUN_DIR/data/bundles/peripherals/loader.cfg"
if [ -n "${DISPLAY:-}" ]; then
  sed -i '/<!-- simulated devices -->/r examples/store/simulated-devices.cfg' "$PERIPHERALS_CFG"
  # The till's drawer and the kitchen's keys are then windows a person
  # uses: POS 1's drawer is TillDrawer, display 5's bump bar KitchenKeys.
  TILLMIND_CFG="$RUN_DIR/data/bundles/tillmind/loader.cfg"
  [ ! -f "$TILLMIND_CFG" ] ||
    sed -i 's:<key name="cashdrawer"><string>Drawer</string></key>:<key name="cashdrawer"><string>TillDrawer</string></key>:' "$TILLMIND_CFG"
  GALLEY_CFG="$RUN_DIR/data/bundles/galley/loader.cfg"
  [ ! -f "$GALLEY_CFG" ] || sed -i 's:<group name="KitchenBar">:<group name="KitchenKeys">:' "$GALLEY_CFG"
  DEVICES_NOTE="simulated devices on the display $DISPLAY: TillDrawer, TillPrinter, CustomerDisplay,
                 KitchenKeys, CardReader, CardTerminal, FiscalPrinter; play a till: scripts/till.sh"
else
  DEVICES_NOTE="no display (DISPLAY is not set): the simulated devices and the monitor are left out
                 (start the node with DISPLAY set, or with scripts/run-store.sh desktop, to see them);
                 the file printer Receipt prints into its file as always"
fi
# The audit look of scripts/till.sh: a manual component (the test program
# test_component) that records every CHRONICLER event it is sent into
# log/auditlook.txt while it runs.
mkdir -p "$RUN_DIR/data/bundles/auditlook"
cat >"$RUN_DIR/data/bundles/auditlook/loader.cfg" <<CFG
<?xml version="1.0"?>
<config version="1.0">
  <group name="Identification">
    <key name="ComponentName"><string>auditlook</string></key>
  </group>
  <group name="Process">
    <key name="ExecutableModule"><string>test_component</string></key>
    <key name="InitialState"><string>manual</string></key>
    <key name="Arguments">
      <array>
        <string>--name</string><string>AuditLook</string>
        <string>--subscribe</string><string>CHRONICLER</string>
        <string>--record</string><string>$RUN_DIR/log/auditlook.txt</string>
        <string>--exit-after</string><string>3600</string>
      </array>
    </key>
  </group>
</config>
CFG
# The front end's stand-in records every change of the POSs and kitchen
# displays it takes ("POS%d", "KDS%d") into log/httpinterface.txt, beside the
# audit look's record, instead of the working folder its bundle names.
HTTPINTERFACE_CFG="$RUN_DIR/data/bundles/httpinterface/loader.cfg"
[ ! -f "$HTTPINTERFACE_CFG" ] ||
  sed -i "s:<string>httpinterface.txt</string>:<string>$RUN_DIR/log/httpinterface.txt</string>:" "$HTTPINTERFACE_CFG"
rm -f "$RUN_DIR/log/httpinterface.txt"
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
# The repository's programs: links to the build's programs and libraries
# (a link is installed as a link) and the deployment larder.zip, in the
# folder of the platform.
PLATFORM_DIR="$RUN_DIR/sprout/bin/linux-redhat-x86_64"
for file in $NODE_FILES larder.zip; do
  ln -sf "$BUILD_DIR/$file" "$PLATFORM_DIR/"
done
# The launcher updates the node from that repository as a local update
# folder ("../sprout"). The node starts with no version installed, so the
# first start installs every program of the repository (the launcher
# stages them, the file mover `potter` moves them into bin and starts
# `gatherer --updated`, which runs the hypervisor); every later pass (after
# `warden --restart`) finds the version installed and nothing to do. When the
# repository's version text changes, the launcher asks the node's
# interpreter ("../python/bin/python -c SCRIPT") for the platform's name;
# the sample node has no interpreter of its own, so a stand-in names the
# platform of the sample repository (otherwise the launcher logs that it
# found none and takes that same name).
mkdir -p "$RUN_DIR/python/bin"
printf '#!/bin/sh\nprintf linux-redhat-x86_64\n' >"$RUN_DIR/python/bin/python"
chmod 755 "$RUN_DIR/python/bin/python"
[ "$START" = direct ] && cp examples/store/sprout/.sproutversion "$RUN_DIR/bin/.sproutversion"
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
# maps the caller to root. The node also gets a System V IPC namespace of its
# own and its own temporary folder (TMPDIR, where the persistence queues keep
# their lock files): its shared-memory queues meet no other node's or
# test's of the same names, whoever runs them, and what a killed process
# leaves of them ends with the namespace when the node stops.
MODE=
for flags in -ni -rni; do
  if unshare $flags true >/dev/null 2>&1; then
    MODE=$flags
    break
  fi
done
if [ -z "$MODE" ]; then
  echo "cannot create a private network namespace (unshare -ni and -rni refused); the sample node is not started" >&2
  exit 1
fi
printf "%s\n" "$MODE" >"$MODEFILE"
rm -f "$PIDFILE"

# The namespace's first process is its holder: it starts the sample's
# network printer (which ends once the holder is gone), runs the launcher
# and, when the launcher has ended (the node stopped, or an update handed
# the node over to the file mover and a new launcher), stays until nothing
# but the printer runs in the namespace.
cd "$RUN_DIR/bin"
PATH="$BUILD_DIR/bin:$PATH" LD_LIBRARY_PATH="$BUILD_DIR/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
WARDENLOGFILE="$RUN_DIR/log/warden.log" TMPDIR="$RUN_DIR/tmp" setsid unshare $MODE -- sh -c '
  ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1 || exit 1
  echo $$ >"$1"
  "$2" --port 9100 --record "$3" --until-gone $$ >/dev/null &
  printer=$!
  if [ "$4" = direct ]; then ./warden --service; else ./gatherer; fi
  # Two empty looks a second apart: a process can hand over to one started
  # after the look listed the processes (the file mover to the launcher).
  empty=0
  while [ $empty -lt 2 ]; do
    others=
    for p in /proc/[0-9]*; do
      case "$p" in "/proc/$$" | "/proc/$printer") continue ;; esac
      [ /proc/$$/ns/net -ef "$p/ns/net" ] && others=1 && break
    done
    if [ -z "$others" ]; then empty=$((empty + 1)); else empty=0; fi
    sleep 1
  done
' sh "$PIDFILE" "$BUILD_DIR/bin/fake_printer" "$RUN_DIR/receipts/counter.bin" "$START" \
  >"$RUN_DIR/log/warden.out" 2>&1 </dev/null &

# The first start installs the programs before the hypervisor runs.
for _ in $(seq 1 300); do
  if node_pid >/dev/null && in_node "$WARDEN" --list >/dev/null 2>&1; then
    cat <<EOF
The sample node runs (pid $(node_pid)) in a private network namespace.
  log:           $RUN_DIR/log/warden.log   (standard output: $RUN_DIR/log/warden.out)
  data:          $RUN_DIR/data   (programs: $RUN_DIR/bin, update repository: $RUN_DIR/sprout)
  components:    scripts/run-store.sh exec $WARDEN --list
  start one:     scripts/run-store.sh exec $WARDEN --compstart notes
  any command:   scripts/run-store.sh exec COMMAND...   (runs inside the node's namespace)
  a sale:        scripts/run-store.sh demo   (POS 1 and POS 9, with tabulon --test)
  a day:         scripts/till.sh day   (a business day of POS 1 through the POS controller)
  scan a code:   echo 4006381333931 > $RUN_DIR/scanner.in   (the scanner Scan1; what it is sent: $RUN_DIR/scanner.out)
  devices:       $DEVICES_NOTE
  monitor:       $MONITOR_NOTE
  front end:     the POS and kitchen display changes: $RUN_DIR/log/httpinterface.txt
  stop it:       scripts/run-store.sh stop
EOF
    exit 0
  fi
  sleep 0.1
done
echo "the node did not answer within 30 s; see $RUN_DIR/log/warden.out" >&2
stop_desktop
exit 1
