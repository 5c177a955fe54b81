#!/usr/bin/env bash
# Plays a till against the simulated devices of the sample node (started by
# scripts/run-store.sh with a display): opens the drawer, prints the
# receipt on the simulated receipt printer and into the file printer,
# writes the total on the customer display, asks the card reader for a
# swipe and waits until a person clicks its "Swipe" button, has the
# payment terminal take the amount, prints the fiscal receipt, and waits
# until the person closes the drawer (its "Close drawer" button). Every
# answer is printed as the bus client prints it.
#
#   scripts/till.sh
#
# Environment:
#   TILL_BUS        the command that sends one bus request, to which
#                   "--service NAME --token TOKEN ..." is added (default: the
#                   bus client of BUILD_DIR inside the node's namespace,
#                   asking the hypervisor at 127.0.0.1:14000)
#   BUILD_DIR       the run command's build folder (default build/run)
#   SWIPE_SECONDS   how long the card reader waits for the swipe (default 60)
#   DRAWER_SECONDS  how long the till waits for the drawer to close (default 120)
# Exit status 0 when every step was answered TK_SYS_ACK and the drawer was
# closed in time, else 1 (every step still runs).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/run}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$(pwd)/$BUILD_DIR" ;; esac
read -r -a BUS <<<"${TILL_BUS:-scripts/run-store.sh exec $BUILD_DIR/bin/bus_client --hypervisor 127.0.0.1:14000}"
SWIPE_SECONDS=${SWIPE_SECONDS:-60}
DRAWER_SECONDS=${DRAWER_SECONDS:-120}
failed=0

# Text as hexadecimal bytes (for --hex); UTF-16LE for the customer display.
hex() { od -An -v -tx1 | tr -d ' \n'; }
utf16_hex() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | hex; }

# step TITLE SERVICE TOKEN [bus client arguments]: sends the request and
# prints its answer; a failure or a TK_SYS_NAK counts.
step() {
  local title=$1 service=$2 token=$3 answer
  shift 3
  echo "== $title ($service, $token)"
  answer=$("${BUS[@]}" --service "$service" --token "$token" "$@" 2>&1)
  local status=$?
  # Long data (a driver may answer its whole output buffer) is cut.
  printf '%s\n' "$answer" | sed -e 's/^\(.\{160\}\).\+$/\1 .../' -e 's/^/   /'
  if [ $status -ne 0 ] || ! printf '%s\n' "$answer" | grep -q '^token TK_SYS_ACK '; then
    failed=1
  fi
  LAST_ANSWER=$answer
}

RECEIPT="TABLE 4
2 x Coffee            5.00
1 x Apple cake        7.50
TOTAL                12.50
CARD                 12.50"

step "open the drawer" TillDrawer TK_CDRAWER_OPEN
step "print the receipt" TillPrinter TK_PRN_PRINT --data "$RECEIPT"
step "print the receipt into the file" Receipt TK_PRN_PRINT --data "$RECEIPT"
# Two rows of 20 characters.
step "show the total" CustomerDisplay TK_LDISP_WRITE --hex "$(utf16_hex $'TABLE 4      2 ITEMS\nTOTAL          12.50')"
echo "== please swipe a card: click \"Swipe\" on the window CardReader (within $SWIPE_SECONDS s)"
step "read the card" CardReader TK_MSR_REQUESTSWIPE --data "$((SWIPE_SECONDS * 1000))" \
  --timeout "$(((SWIPE_SECONDS + 10) * 1000))"
if printf '%s\n' "$LAST_ANSWER" | grep -q '^data 7006$'; then
  echo "   no card was swiped in time"
fi
step "take the payment" CardTerminal TK_DRV_IOCTL --param 1 --param 2 --param 12.50
step "print the fiscal receipt" FiscalPrinter TK_FISCAL_CMD \
  --hex "$(printf '0x0606' | hex)00$(printf '%s' "$RECEIPT" | hex)"

echo "== please close the drawer: click \"Close drawer\" on the window TillDrawer (within $DRAWER_SECONDS s)"
closed=0
for _ in $(seq 1 $((DRAWER_SECONDS * 2))); do
  if "${BUS[@]}" --service TillDrawer --token TK_CDRAWER_GETSTATUS 2>/dev/null | grep -q '^data CLOSED$'; then
    closed=1
    break
  fi
  sleep 0.5
done
if [ $closed = 1 ]; then
  echo "   the drawer is closed"
else
  echo "   the drawer is still open"
  failed=1
fi
exit $failed
