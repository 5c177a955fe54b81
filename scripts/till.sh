#!/usr/bin/env bash
# Plays a till on the sample node (started by scripts/run-store.sh): an
# order sold, totalled and paid on POS 1 (scripts/sale-demo.sh, as
# `scripts/run-store.sh demo 1` plays it), then that order against the
# simulated devices (the node started with a display): for a cash tender
# it opens the drawer; it prints the order's receipt (its lines, total,
# tenders and change) on the simulated receipt printer and into the file
# printer, writes the order and its total on the customer display; for
# each card tender it asks the card reader for a swipe, waits until a
# person clicks its "Swipe" button and has the payment terminal take that
# tender's amount; it prints the fiscal receipt and, after a cash tender,
# waits until the person closes the drawer (its "Close drawer" button).
# Every answer is printed as the bus client prints it.
#
#   scripts/till.sh                    the sale, then the till with the simulated devices
#   scripts/till.sh sale [POS...]      the sale alone (default POS 1)
#   scripts/till.sh devices [PICTURE]  the till with the simulated devices alone, for the
#                                      order of the picture file (an order picture as the
#                                      sale control writes it; default: POS 1's current order)
#   scripts/till.sh clock [USER PASSWORD]
#       the time clock: a punch of the user (default 1, the sample's "ann",
#       password 1234) on TimePunch for today's business period (UTC), the
#       user's authentication on UserControl and the day's punch report
#   scripts/till.sh day
#       a business day on POS 1, as a front end plays it: the business begin
#       for today's period (UTC), the operator 1 ("ann") opened with a float
#       and logged in, a sale of two items on the sale control (the steps of
#       scripts/sale-demo.sh), its total and a cash tender, a dialog shown
#       and answered, the operator logged out and the business end; then the
#       changes of POS 1 and of the kitchen displays that the front end's
#       stand-in recorded meanwhile, and the order's production order on the
#       displays KDS1 and KDS2
#   scripts/till.sh audit [PERIOD [TYPES]]
#       the audit look: starts the manual component auditlook (it records
#       the CHRONICLER events it is sent), asks chronicler to publish the
#       stored records of the period (default today, UTC) and of the event
#       types again, prints them and stops the component. A record's type is
#       the type of the event it was made of: the sale control's order
#       operations (CREATE_ORDER, DO_SALE, TOTALED, PAID, ...), USER_PUNCH,
#       the hypervisor's WARDENSTARTUP ..., the POS controller's state changes
#       (BUSINESSBEGIN, OPERATORLOGIN, ...) and CASH_DRAWER; the default asks
#       for every type the sample node's components publish (AUDIT_TYPES
#       below). TYPES is a list separated by commas.
#
# Environment:
#   TILL_BUS        the command that sends one bus request, to which
#                   "--service NAME --token TOKEN ..." is added (default: the
#                   bus client of BUILD_DIR inside the node's namespace,
#                   asking the hypervisor at 127.0.0.1:14000)
#   TILL_WARDEN     the hypervisor's command-line client, to which "--list",
#                   "--compstart NAME" ... is added (default: the warden of
#                   BUILD_DIR inside the node's namespace)
#   TILL_AUDIT_RECORD  the file the component auditlook records into
#                   (default BUILD_DIR/store/log/auditlook.txt, where the run
#                   command's bundle has it record)
#   TILL_FRONTEND_RECORD  the file the front end's stand-in (httpinterface)
#                   records the POS and kitchen display changes into (default
#                   BUILD_DIR/store/log/httpinterface.txt, where the run command
#                   has it record)
#   BUILD_DIR       the run command's build folder (default build/run)
#   SALE_TENDER     card: the sale pays its total by card (the till then
#                   plays the swipe and the payment terminal); else it pays
#                   20.00 in cash (the drawer)
#   SWIPE_SECONDS   how long the card reader waits for the swipe (default 60)
#   DRAWER_SECONDS  how long the till waits for the drawer to close (default 120)
# Exit status 0 when every step was answered TK_SYS_ACK (the sale's steps
# with code 0; the drawer was closed in time, the audit look received the
# records, the day's order reached KDS1 and KDS2), else 1 (every step
# still runs).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/run}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$(pwd)/$BUILD_DIR" ;; esac
read -r -a BUS <<<"${TILL_BUS:-scripts/run-store.sh exec $BUILD_DIR/bin/bus_client --hypervisor 127.0.0.1:14000}"
read -r -a WARDEN <<<"${TILL_WARDEN:-scripts/run-store.sh exec $BUILD_DIR/bin/warden}"
SWIPE_SECONDS=${SWIPE_SECONDS:-60}
DRAWER_SECONDS=${DRAWER_SECONDS:-120}
failed=0

# Text as hexadecimal bytes (for --hex); UTF-16LE for the customer display.
hex() { od -An -v -tx1 | tr -d ' \n'; }
utf16_hex() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | hex; }

# wait_service NAME: waits (at most 60 s) until the hypervisor lists the
# service: a node that has just been started answers before its components
# have registered theirs. Only where the hypervisor can be asked: the run
# command's node (TILL_BUS not set), or TILL_WARDEN given.
wait_service() {
  [ -z "${TILL_BUS:-}" ] || [ -n "${TILL_WARDEN:-}" ] || return 0
  for _ in $(seq 1 120); do
    "${WARDEN[@]}" --list 2>/dev/null | grep -q "<service name=\"$1\"" && return 0
    sleep 0.5
  done
  echo "   the service $1 is not listed by the node (after 60 s)"
}

# step TITLE SERVICE TOKEN [bus client arguments]: sends the request and
# prints its answer; a failure or a TK_SYS_NAK counts.
step() {
  local title=$1 service=$2 token=$3 answer
  shift 3
  echo "== $title ($service, $token)"
  wait_service "$service"
  answer=$("${BUS[@]}" --service "$service" --token "$token" "$@" 2>&1)
  local status=$?
  # Long data (a driver may answer its whole output buffer) is cut.
  printf '%s\n' "$answer" | sed -e 's/^\(.\{160\}\).\+$/\1 .../' -e 's/^/   /'
  if [ $status -ne 0 ] || ! printf '%s\n' "$answer" | grep -q '^token TK_SYS_ACK '; then
    failed=1
  fi
  LAST_ANSWER=$answer
}

# An attribute of the one element on a line of an order picture, its
# entities turned back into characters: attr NAME <<<"$line".
attr() {
  sed -n "s/.* $1=\"\([^\"]*\)\".*/\1/p" | head -1 |
    sed -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&quot;/"/g' -e "s/&apos;/'/g" -e 's/&amp;/\&/g'
}

# The order to play: its receipt (RECEIPT), the customer display's two rows
# of 20 characters (DISPLAY_ROWS), its total, and its tenders (CASH_TOTAL,
# the cash amounts together; CARD_AMOUNTS, one per card tender), read from
# the order picture in the file $1.
read_order() {
  local picture=$1 line order level qty name price kind descr amount items=0 change
  order=$(grep -m1 '<Order ' "$picture")
  ORDER_ID=$(attr orderId <<<"$order")
  TOTAL=$(attr totalAmount <<<"$order")
  change=$(attr change <<<"$order")
  RECEIPT="ORDER ${ORDER_ID:-?}"
  while IFS= read -r line; do
    level=$(attr level <<<"$line")
    name=$(attr productName <<<"$line")
    price=$(attr itemPrice <<<"$line")
    if [ "${level:-0}" = 0 ]; then
      qty=$(attr qty <<<"$line")
      qty=${qty:-$(attr orderedQty <<<"$line")}
      items=$((items + ${qty:-1}))
      RECEIPT+=$(printf '\n  %s x %-18s %8s' "${qty:-1}" "$name" "$price")
    else
      # A choice within a line: an empty slot (quantity 0) is left out, a
      # choice without a price of its own shows none.
      qty=$(attr qty <<<"$line")
      [ "${qty:-1}" != 0 ] || continue
      if [ "$price" = 0.00 ]; then
        RECEIPT+=$(printf '\n      + %s' "$name")
      else
        RECEIPT+=$(printf '\n      + %-16s %8s' "$name" "$price")
      fi
    fi
  done < <(grep '<SaleLine ' "$picture")
  RECEIPT+=$(printf '\n  %-22s %8s' TOTAL "$TOTAL")
  CASH_TOTAL=""
  CARD_AMOUNTS=()
  while IFS= read -r line; do
    kind=$(attr tenderType <<<"$line")
    descr=$(attr tenderDescr <<<"$line")
    amount=$(attr tenderAmount <<<"$line")
    RECEIPT+=$(printf '\n  %-22s %8s' "${descr^^}" "$amount")
    if [ "$kind" = 1 ]; then
      CARD_AMOUNTS+=("$amount")
    else
      CASH_TOTAL=$amount
    fi
  done < <(grep '<Tender ' "$picture")
  if [ -n "$change" ] && [ "$change" != 0.00 ]; then RECEIPT+=$(printf '\n  %-22s %8s' CHANGE "$change"); fi
  DISPLAY_ROWS=$(printf '%-12s%8s\n%-12s%8s' "ORDER ${ORDER_ID:-?}" "$items ITEMS" TOTAL "$TOTAL")
}

devices() {
  local picture=${1:-}
  # Without a display the node has no simulated devices: say so at once
  # rather than wait for a swipe and a drawer that are not there (the file
  # printer, always there, tells that the device host has registered them).
  wait_service Receipt
  if ! "${BUS[@]}" --service TillDrawer --token TK_CDRAWER_GETSTATUS >/dev/null 2>&1; then
    echo "the node has no simulated devices (the drawer TillDrawer does not answer): start it with a display"
    echo "(DISPLAY set) to play the till; scripts/till.sh clock and scripts/till.sh audit work without one"
    failed=1
    return
  fi
  # The order: the picture given, else the current order of POS 1.
  local asked=""
  if [ -z "$picture" ]; then
    asked=$(mktemp)
    picture=$asked
    bash scripts/sale-demo.sh --picture 1 >"$picture" 2>/dev/null
  fi
  if ! grep -q '<Order ' "$picture" 2>/dev/null; then
    echo "no order to play: sell one first (scripts/till.sh sale) or give an order picture"
    [ -z "$asked" ] || rm -f "$asked"
    failed=1
    return
  fi
  read_order "$picture"
  [ -z "$asked" ] || rm -f "$asked"
  echo "== the order ${ORDER_ID:-?}: total $TOTAL${CASH_TOTAL:+, cash $CASH_TOTAL}${CARD_AMOUNTS[*]:+, card ${CARD_AMOUNTS[*]}}"

  # Cash goes into the drawer: it opens for a cash tender only.
  if [ -n "$CASH_TOTAL" ]; then step "open the drawer" TillDrawer TK_CDRAWER_OPEN; fi
  step "print the receipt" TillPrinter TK_PRN_PRINT --data "$RECEIPT"
  step "print the receipt into the file" Receipt TK_PRN_PRINT --data "$RECEIPT"
  step "show the total" CustomerDisplay TK_LDISP_WRITE --hex "$(utf16_hex "$DISPLAY_ROWS")"
  local amount
  for amount in "${CARD_AMOUNTS[@]}"; do
    echo "== please swipe a card for $amount: click \"Swipe\" on the window CardReader (within $SWIPE_SECONDS s)"
    step "read the card" CardReader TK_MSR_REQUESTSWIPE --data "$((SWIPE_SECONDS * 1000))" \
      --timeout "$(((SWIPE_SECONDS + 10) * 1000))"
    if printf '%s\n' "$LAST_ANSWER" | grep -q '^data 7006$'; then
      echo "   no card was swiped in time"
    fi
    step "take the payment of $amount" CardTerminal TK_DRV_IOCTL --param 1 --param 2 --param "$amount"
  done
  step "print the fiscal receipt" FiscalPrinter TK_FISCAL_CMD \
    --hex "$(printf '0x0606' | hex)00$(printf '%s' "$RECEIPT" | hex)"

  [ -n "$CASH_TOTAL" ] || return 0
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
}

# The business period of today (UTC), as the sample's punches name it.
PERIOD_TODAY=$(date -u +%Y%m%d)

clock() {
  local user=${1:-1} password=${2:-1234}
  step "punch in (user $user, period $PERIOD_TODAY)" TimePunch TK_TIMEPUNCH_OPER \
    --param "$PERIOD_TODAY" --param "$user" --param 1
  step "authenticate user $user" UserControl TK_USERCTRL_AUTHENTICATE --param "$user" --param "$password"
  step "the day's punches" TimePunch TK_TIMEPUNCH_REPORT --param "$PERIOD_TODAY" --param "$PERIOD_TODAY"
}

# The event types the sample node's components publish to the audit log,
# which stores each record under its event's type (not its subject): the
# hypervisor's start-up, shut-down and restart, the back office's punches,
# and every order operation of the sale control (the type of an
# ORDER_MODIFIED event; PAID for the one that paid the order), the POS
# controller's state changes (the change name of a POS_STATECHANGED event)
# and its drawer events (POS_CASH_DRAWER, of type CASH_DRAWER).
AUDIT_TYPES="WARDENSTARTUP,WARDENSHUTDOWN,WARDENRESTART,USER_PUNCH"
AUDIT_TYPES+=",BUSINESSBEGIN,BUSINESSEND,OPERATOROPEN,OPERATORLOGIN,OPERATORPAUSE,OPERATORLOGOUT,CASH_DRAWER"
AUDIT_TYPES+=",CREATE_ORDER,DO_SALE,DO_OPTION,CLEAR_OPTION,CHANGEQTY,VOID_LINE,VOID_ORDER,SPLIT_LINE"
AUDIT_TYPES+=",TOTALED,DO_TENDER,CLEAR_TENDERS,PAID,STORED,RECALLED,REOPENED,RESET_CURRENT_ORDER"
AUDIT_TYPES+=",LAST_MODIFIED_LINE,ORDER_PROPERTIES_CHANGED,CHANGE_MODIFIER,CHANGE_DIMENSION,PRICE_OVERWRITTEN"
AUDIT_TYPES+=",CUSTOM_PROPERTY,DISCOUNT_APPLIED,DISCOUNT_REMOVED,COMMENT_ADDED,COMMENT_DELETED,COMMENT_UPDATED"
AUDIT_TYPES+=",ORDER_LINE_FRACTION,REVERT_ORDER_LINE_FRACTION"

audit() {
  local period=${1:-$PERIOD_TODAY}
  local types=${2:-$AUDIT_TYPES}
  local record=${TILL_AUDIT_RECORD:-$BUILD_DIR/store/log/auditlook.txt}
  rm -f "$record"
  echo "== start the audit look (component auditlook, records into $record)"
  "${WARDEN[@]}" --compstart auditlook >/dev/null 2>&1 || failed=1
  for _ in $(seq 1 100); do
    grep -q '^start ' "$record" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '^start ' "$record" 2>/dev/null || { echo "   auditlook did not start"; failed=1; }
  step "republish period $period, types ${2:-(every type the sample node publishes)}" Chronicler TK_AUDITLOG_RESYNC \
    --param "$period" --param "$types" --param -1
  # The records arrive one after the other; the look ends when none came
  # for two seconds (at most 60 s).
  local seen=-1 count=0 quiet=0
  for _ in $(seq 1 120); do
    count=$(grep -c '^TK_EVT_EVENT ' "$record" 2>/dev/null)
    if [ "$count" = "$seen" ]; then quiet=$((quiet + 1)); else quiet=0; fi
    seen=$count
    [ "$count" -gt 0 ] && [ $quiet -ge 4 ] && break
    sleep 0.5
  done
  echo "== $count records republished (type, row and period, the stored text)"
  # Each record line: TK_EVT_EVENT FORMAT <Event subject="CHRONICLER" ...>\0CHRONICLER\0...
  local re='^TK_EVT_EVENT [0-9]+ <Event subject="CHRONICLER" type="([^"]*)"><AuditLog rowId="([^"]*)" period="([^"]*)" encoded="([^"]*)"[^>]*>(.*)</AuditLog></Event>\\0CHRONICLER'
  local line text
  while IFS= read -r line; do
    [[ $line =~ $re ]] || continue
    text=${BASH_REMATCH[5]}
    if [ "${BASH_REMATCH[4]}" = 1 ]; then
      text=$(printf '%s' "$text" | base64 -d 2>/dev/null | gunzip 2>/dev/null)
    else
      text=$(printf '%s' "$text" | sed -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&amp;/\&/g')
    fi
    # One line each: an order's picture is long and spread over lines.
    text=$(printf '%s' "$text" | tr '\n\t' '  ' | sed -e 's/  */ /g' -e 's/^\(.\{200\}\).\+$/\1 .../')
    printf '   %s row %s (period %s): %s\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}" "$text"
  done <"$record" | sort -k5,5 -k3,3n  # file then row order (they may arrive swapped)
  [ "$count" -gt 0 ] || failed=1
  "${WARDEN[@]}" --compstop auditlook >/dev/null 2>&1 || failed=1
}

# The order sold, totalled and paid, on the POS given (default 1); its
# final picture into the file SALE_PICTURE when that is set.
sale() {
  bash scripts/sale-demo.sh "${@:-1}" || failed=1
}

FRONTEND_RECORD=${TILL_FRONTEND_RECORD:-$BUILD_DIR/store/log/httpinterface.txt}

# changes_since LINE: the changes the front end's stand-in recorded after
# its line LINE, one per line: "SUBJECT TYPE", then the event's data (its
# NUL bytes and line breaks as the record writes them). A record line is
# the event's data, subject, type and delivery fields, NUL-separated.
changes_since() {
  tail -n +"$(($1 + 1))" "$FRONTEND_RECORD" 2>/dev/null |
    sed -n 's/^[0-9]* TK_EVT_EVENT [0-9]* \(.*\)\\0\(\(POS\|KDS\)[0-9]*\)\\0\([^\\]*\)\\0.*$/\2 \4 \1/p'
}

# A business day on POS 1 (see the head of this file).
day() {
  local pos=1 user=1 name=ann from picture order dialog line subject type data
  from=$(wc -l <"$FRONTEND_RECORD" 2>/dev/null || echo 0)
  # A state operation waits for the listeners of its change (the audit log,
  # the sale control).
  step "business begin (POS $pos, period $PERIOD_TODAY)" "POS$pos" TK_POS_BUSINESSBEGIN \
    --param "$pos" --param "$PERIOD_TODAY" --timeout 60000
  step "open operator $user ($name, float 100.00)" "POS$pos" TK_POS_USEROPEN \
    --param "$pos" --param "$user" --param 100.00 --param "$name" --param 3 --timeout 60000
  step "log operator $user in" "POS$pos" TK_POS_USERLOGIN --param "$pos" --param "$user" --param "$name" --timeout 60000
  picture=$(mktemp)
  SALE_ITEMS=2 SALE_SESSION=day SALE_PICTURE=$picture sale "$pos"
  order=$(grep -m1 '<Order ' "$picture" | attr orderId)
  rm -f "$picture"
  # Shown without waiting for its answer (the request answers its id at
  # once), then answered as the person at the till would.
  step "show a dialog" "POS$pos" TK_POS_SHOWDIALOG --param "$pos" \
    --param '<Dialog type="question"><Text>Print a copy of the receipt?</Text><Button>Yes</Button><Button>No</Button></Dialog>' \
    --param 60000 --param true
  dialog=$(printf '%s\n' "$LAST_ANSWER" | sed -n 's/^data //p' | head -1)
  step "answer dialog ${dialog:-?} with No" "POS$pos" TK_POS_DIALOGRESP --param "$pos" --param "${dialog:--1}" --param No
  step "log operator $user out" "POS$pos" TK_POS_USERLOGOUT --param "$pos" --param "$user" --timeout 60000
  step "business end (POS $pos)" "POS$pos" TK_POS_BUSINESSEND --param "$pos" --timeout 60000
  # The changes come as events after the answers: the front end is given
  # two quiet seconds (at most 30 s).
  local seen=-1 count quiet=0
  for _ in $(seq 1 60); do
    count=$(changes_since "$from" | wc -l)
    if [ "$count" = "$seen" ]; then quiet=$((quiet + 1)); else quiet=0; fi
    seen=$count
    [ $quiet -ge 4 ] && break
    sleep 0.5
  done
  echo "== the changes of POS $pos that the front end took (in $FRONTEND_RECORD)"
  changes_since "$from" | while read -r subject type data; do
    [ "$subject" = "POS$pos" ] || continue
    # The part's first element (for an order, with the order's state).
    case "$type" in
      BUSINESS*) line=$(grep -o '<PosState [^>]*>' <<<"$data" | head -1) ;;
      OPERATOR*) line=$(grep -o '<Operators*[ >][^>]*>*' <<<"$data" | head -1) ;;
      DIALOG) line=$(grep -o '<\(PosDialog\|CloseDialogBox\) [^>]*>' <<<"$data" | head -1) ;;
      ORDER_MODIFIED) line="$(grep -o '<CurrentOrder[^>]*>' <<<"$data" | head -1)$(grep -o ' stateId="[^"]*"' <<<"$data" | head -1)" ;;
      CASH_DRAWER) line=$(grep -o '<CashDrawerStatus>[A-Z]*' <<<"$data" | head -1) ;;
      *) line="" ;;
    esac
    printf '   %s %s\n' "$type" "$line" | sed -e 's/^\(.\{160\}\).\+$/\1 .../'
  done
  echo "== the kitchen displays' changes"
  changes_since "$from" | while read -r subject type data; do
    case "$subject" in KDS*) printf '   %s %s\n' "$subject" "$type" ;; esac
  done
  for subject in KDS1 KDS2; do
    echo "== the order ${order:-?}'s production order on $subject"
    line=$(changes_since "$from" | grep "^$subject PROD_ORDER_${order:-none} " | tail -1 |
      grep -o '<ProductionOrder [^>]*>' | head -1)
    if [ -n "$line" ]; then
      echo "   $line"
    else
      echo "   none"
      failed=1
    fi
  done
}

# The order sold, then the same order on the devices.
till() {
  local picture
  picture=$(mktemp)
  SALE_PICTURE=$picture sale
  devices "$picture"
  rm -f "$picture"
}

case "${1:-till}" in
  till) till ;;
  sale) shift; sale "$@" ;;
  devices) shift; devices "$@" ;;
  clock) shift; clock "$@" ;;
  audit) shift; audit "$@" ;;
  day) day ;;
  *) sed -n '2,69p' "$0"; exit 2 ;;
esac
exit $failed
