#!/bin/sh
# Runs a test command in a network namespace of its own: loopback up, and one private
# address, 10.78.0.1 on "eth0" with the default route, for programs that want an address
# besides 127.0.0.1. The programs then use their default ports without racing other tests,
# and nothing they send leaves the machine (eth0's other end drops it). Where no namespace
# can be made, the test is skipped: exit 77, with the reason.
#
#   isolate.sh ./tests_ombrel_test --gtest_color=no
if [ "$(id -u)" != 0 ]; then
  echo "skipped: this test runs in a network namespace of its own, which needs root"
  exit 77
fi
if ! unshare --net true 2>/dev/null; then
  echo "skipped: cannot make a network namespace here (unshare --net failed)"
  exit 77
fi
exec unshare --net -- sh -c '
  set -e
  ip link set lo up
  ip link add eth0 type veth peer name eth1
  ip addr add 10.78.0.1/24 dev eth0
  ip link set eth1 up
  ip link set eth0 up
  ip route add default dev eth0
  exec "$@"' isolate "$@"
