#!/usr/bin/env bash
# A sale on the running sample node, asked with the sale control program's
# own test client (`tabulon --test`) inside the node's namespace: on POS 1
# (orders through the persistence service) and on POS 9 (its own database
# files, in process) it creates an order, sells a House Burger, Fries in
# size M and Nuggets 6 with Ketchup for its sauce slot, totals the order,
# pays it with 20.00 in cash (or, with SALE_TENDER=card, its total by
# card), and prints each reply code and the final order picture. With
# SALE_ITEMS=2 it sells the first two items alone (the burger and the fries).
#
#   scripts/run-store.sh demo          (or scripts/sale-demo.sh [POS...])
#   scripts/sale-demo.sh --picture POS  the picture of the POS's current order alone
#
# Environment: BUILD_DIR (default build/run), as for scripts/run-store.sh;
# SALE_TENDER and SALE_ITEMS (above); SALE_SESSION, the session's name
# (default "till", the POS id added);
# SALE_PICTURE, a file into which the final picture of the (last) order
# sold is written (scripts/till.sh plays that order on the devices);
# SALE_IN_NODE, the command that runs a program inside the node's network
# namespace (default "scripts/run-store.sh exec"; empty when this script
# already runs there, as in the tests), and WARDENPORT, the hypervisor's
# port (default 14000).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build/run}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
TABULON="$BUILD_DIR/bin/tabulon"
read -r -a IN_NODE <<<"${SALE_IN_NODE-scripts/run-store.sh exec}"
[ -x "$TABULON" ] || { echo "$TABULON is not built; start the node first: scripts/run-store.sh" >&2; exit 1; }

# The order tokens the demo sends (switchyard's token list).
CREATEORDER=0x00A00018
DOSALE=0x00A00001
DOOPTION=0x00A0000A
ORDERTOTAL=0x00A00006
DOTENDER=0x00A00010
ORDERPICT=0x00A00002

# One request to the sale control service of a POS: its reply parameters
# as the test client prints them (its own log lines left out).
ask() {
  local service=$1 token=$2 params=$3
  WARDENIP=127.0.0.1 WARDENPORT=${WARDENPORT:-14000} LD_LIBRARY_PATH="$BUILD_DIR/lib" \
    "${IN_NODE[@]}" "$TABULON" --test "$token" -s "$service" -p "$params" 2>&1 | grep -v '^<[A-Z ]*> ' || true
}

# A node that has just been started answers before its components have
# registered their services, and a request sent then finds no service:
# waits (at most 60 s) until the hypervisor lists the service.
wait_listed() {
  local list
  for _ in $(seq 1 120); do
    list=$(WARDENPORT=${WARDENPORT:-14000} "${IN_NODE[@]}" "$BUILD_DIR/bin/warden" --list 2>/dev/null || true)
    grep -q "<service name=\"$1\"" <<<"$list" && return 0
    sleep 0.5
  done
  echo "  the service $1 is not listed by the node (after 60 s)"
}

# The reply code (param 0) of a reply, "none" when nothing answered.
code_of() { sed -n 's/^\tparam\[0000\] = \[\([0-9]*\)\]$/\1/p' <<<"$1" | head -1 | grep . || echo none; }

# The session the orders are made in (the POS id is added).
SESSION=${SALE_SESSION:-till}

failures=0
step() {
  local what=$1 reply=$2 code
  code=$(code_of "$reply")
  printf '  %-46s code %s' "$what" "$code"
  if [ "$code" = 0 ]; then
    echo
  else
    echo "  ($(sed -n 's/^\tparam\[0001\] = \[\(.*\)\]$/\1/p' <<<"$reply" | head -1))"
    failures=$((failures + 1))
  fi
}

sale() {
  local pos=$1 service="ORDERMGR$1" reply line
  echo "POS $pos (service $service):"
  wait_listed "$service"
  # Parameters: blkopnotify|posId|priceList|originatorId|originatorNumber|
  # businessPeriod|podType|sessionId (the till's session, which the audit
  # log keeps with each of the order's records).
  reply=$(ask "$service" $CREATEORDER "|$pos|1|||||$SESSION$pos")
  step "create order (session $SESSION$pos)" "$reply"
  sed -n 's/.*<Order orderId="\([0-9]*\)".*/    order id \1/p' <<<"$reply"
  step "sell 1001 House Burger" "$(ask "$service" $DOSALE "|$pos|1001|1|1")"
  step "sell 1100 Fries, size M" "$(ask "$service" $DOSALE "|$pos|1100|1|1||M")"
  if [ "${SALE_ITEMS:-3}" != 2 ]; then
    reply=$(ask "$service" $DOSALE "|$pos|1201|1|1")
    step "sell 1201 Nuggets 6" "$reply"
    line=$(sed -n 's/.*<SaleLine .* lineNumber="\([0-9]*\)".*/\1/p' <<<"$reply" | head -1)
    step "option: 6001 Ketchup on line ${line:-?}" "$(ask "$service" $DOOPTION "|$pos|6001|1|${line:-0}")"
  fi
  reply=$(ask "$service" $ORDERTOTAL "|$pos")
  step "total" "$reply"
  sed -n 's/.*<Order .*\(totalAmount="[^"]*"\).*\(totTaxAmount="[^"]*"\).*/    \1 \2/p' <<<"$reply"
  if [ "${SALE_TENDER:-cash}" = card ]; then
    local total
    total=$(sed -n 's/.*<Order .*totalAmount="\([^"]*\)".*/\1/p' <<<"$reply" | head -1)
    reply=$(ask "$service" $DOTENDER "|$pos|2|${total:-0}")
    step "tender ${total:-?} card (tender 2)" "$reply"
  else
    reply=$(ask "$service" $DOTENDER "|$pos|1|20.00")
    step "tender 20.00 cash (tender 1)" "$reply"
  fi
  sed -n 's/.*<Order .*\(change="[^"]*"\).*/    \1/p' <<<"$reply"
  reply=$(ask "$service" $ORDERPICT "$pos")
  step "order picture" "$reply"
  echo "  the order's picture:"
  picture_of "$reply" | sed -e 's/^/    /'
  [ -z "${SALE_PICTURE:-}" ] || picture_of "$reply" >"$SALE_PICTURE"
  echo
}

# The order picture of a reply (its param 2).
picture_of() {
  sed -n '/^\tparam\[0002\] = \[/,/^\]$/p' <<<"$1" | sed -e 's/^\tparam\[0002\] = \[//' -e '/^\]$/d'
}

if [ "${1:-}" = --picture ]; then
  pos=${2:-1}
  wait_listed "ORDERMGR$pos" >&2
  picture_of "$(ask "ORDERMGR$pos" $ORDERPICT "$pos")"
  exit 0
fi

if [ $# -eq 0 ]; then set -- 1 9; fi
for pos in "$@"; do sale "$pos"; done
if [ "$failures" -ne 0 ]; then
  echo "$failures step(s) did not answer 0; the node's log: $BUILD_DIR/store/log/warden.log" >&2
  exit 1
fi
