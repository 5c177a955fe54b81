#!/bin/sh
# run-in-netns.sh PROGRAM [ARGS...]
#
# Runs PROGRAM inside a private network namespace made for it alone: only
# the loopback interface, brought up, with 224.0.0.0/4 routed to it, so that
# no datagram the program sends (multicast included) can leave the machine.
# The namespace goes away with the program.
#
# When no namespace can be made (no unshare, no privilege, user namespaces
# switched off) or it cannot be set up, nothing runs: the reason goes to
# standard error and the exit status is 77, which CTest reports as skipped.
# A GoogleTest listing (--gtest_list_tests) runs directly: it sends nothing.
set -u
SKIP=77

for arg in "$@"; do
  case "$arg" in
    --gtest_list_tests) exec "$@" ;;
  esac
done

skip() {
  echo "SKIPPED: $*; the test sends multicast and runs only in a private network namespace" >&2
  exit $SKIP
}

if [ "${QUENZO_NETNS:-}" != "inside" ]; then
  command -v unshare >/dev/null 2>&1 || skip "unshare (util-linux) not found"
  command -v ip >/dev/null 2>&1 || skip "ip (iproute2) not found"
  # As root a network namespace alone; otherwise inside a user namespace
  # that maps the caller to root.
  for flags in -n -rn; do
    if unshare $flags true >/dev/null 2>&1; then
      QUENZO_NETNS=inside exec unshare $flags -- "$0" "$@"
    fi
  done
  skip "cannot create a network namespace (unshare -n and unshare -rn refused)"
fi

ip link set lo up 2>/dev/null || skip "cannot bring lo up in the new network namespace"
ip route add 224.0.0.0/4 dev lo src 127.0.0.1 2>/dev/null || skip "cannot route 224.0.0.0/4 to lo in the new network namespace"
exec "$@"
