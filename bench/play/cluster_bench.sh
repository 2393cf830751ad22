#!/usr/bin/env bash
# What a cluster of relays gives players far from the one relay: the game's
# UDP round trip between players through launchers and relays, over links
# with an internet's delay (delay_link), in namespaces of this benchmark.
#
#   far region                                   near region
#   ┌────┐ 5 ms ┌─────────────────┐   50 ms   ┌─────────────────────────────┐ 5 ms ┌────┐
#   │ p1 ├──────┤ far: node "far" ├───────────┤ near: node "near", NATS,    ├──────┤ p3 │
#   └────┘      │ (forwards IP)   │ each way  │ a single relay; forwards IP │      └────┘
#   ┌────┐ 5 ms │                 │           └─────────────────────────────┘
#   │ p2 ├──────┤                 │
#   └────┘      └─────────────────┘
#
# The regions are 100 ms apart (round trip), each player 5 ms from the
# machine of its region. It prints the round trip of 100-byte datagrams at
# 30 a second:
#   (a) p1 to p2, both far, through the single relay in the near region;
#   (b) p1 to p2 through the cluster, both on the far node;
#   (c) p1 to p3, across the regions, through the cluster (p1 on the far
#       node, p3 on the near one), against (d) the same two machines over
#       the bare links (the physical path).
#
# Usage, as root: bench/play/cluster_bench.sh [build folder, default build/release]
# (cmake --build <folder> --target corvessa-relay corvessa-launcher corvessa-wintun-standin udp_probe delay_link;
#  nats-server from Debian). PING_COUNT (default 300) sets the pings per path.
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
LAUNCHER="$BUILD/src/corvessa-launcher"
RELAY="$BUILD/src/relay_server/corvessa-relay"
WINTUN="$BUILD/standins/wintun/libwintun.so"
PROBE="$BUILD/bench/play/udp_probe"
DELAY_LINK="$BUILD/bench/play/delay_link"
NATS_SERVER=${NATS_SERVER:-/usr/sbin/nats-server}
PING_COUNT=${PING_COUNT:-300}
for file in "$LAUNCHER" "$RELAY" "$WINTUN" "$PROBE" "$DELAY_LINK" "$NATS_SERVER"; do
	[[ -e $file ]] || { echo "cluster_bench: $file is missing; build it first" >&2; exit 1; }
done
export LAUNCHER WINTUN RELAY
# shellcheck source=../../tests/e2e/netns_lib.sh
source "$ROOT/tests/e2e/netns_lib.sh"
pretty() { :; }

source "$ROOT/bench/play/delay_lib.sh"

P1="$TAG-p1" P2="$TAG-p2" P3="$TAG-p3" FAR="$TAG-far" NEAR="$TAG-near"
for ns in "$P1" "$P2" "$P3" "$FAR" "$NEAR"; do make_namespace "$ns"; done
delay_link "$P1" e1 10.200.1.2 "$FAR" f1 10.200.1.1 5
delay_link "$P2" e2 10.200.2.2 "$FAR" f2 10.200.2.1 5
delay_link "$FAR" fn 10.200.9.1 "$NEAR" nf 10.200.9.2 50
delay_link "$P3" e3 10.200.3.2 "$NEAR" n3 10.200.3.1 5
for ns in "$P1:e1" "$P2:e2" "$P3:e3"; do ip -n "${ns%%:*}" route add default dev "${ns##*:}"; done
ip netns exec "$FAR" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$NEAR" sysctl -qw net.ipv4.ip_forward=1
ip -n "$FAR" route add 10.200.3.2 dev fn
ip -n "$NEAR" route add 10.200.1.2 dev nf
ip -n "$NEAR" route add 10.200.2.2 dev nf

start_in "$NEAR" "$SCRATCH/nats.out" "$NATS_SERVER" -js -sd "$SCRATCH/nats-store" -a 10.200.9.2 -p 4222 -l "$SCRATCH/nats.log"
wait_for_line "$SCRATCH/nats.log" "Server is ready" 15
start_in "$NEAR" "$SCRATCH/single.out" "$RELAY" --listen 0.0.0.0:7700
wait_for_line "$SCRATCH/single.out" "^listening on" 15
start_in "$NEAR" "$SCRATCH/near.out" "$RELAY" --listen 0.0.0.0:7710 --cluster nats://10.200.9.2:4222 --node near
wait_for_line "$SCRATCH/near.out" "^listening on" 15
start_in "$FAR" "$SCRATCH/far.out" "$RELAY" --listen 0.0.0.0:7710 --cluster nats://10.200.9.2:4222 --node far
wait_for_line "$SCRATCH/far.out" "^listening on" 30

# ping_pong FROM_NS FROM TO_NS TO: "median p99 sent received" (µs) of
# PING_COUNT pings at 30 a second.
ping_pong() {
	start_in "$3" "$SCRATCH/echo.out" "$PROBE" echo --bind "$4" --port 6112 --seconds $((PING_COUNT / 30 + 20))
	local echo_pid=$STARTED
	sleep 0.3
	ip netns exec "$1" "$PROBE" ping --bind "$2" --bind-port 6112 --to "$4" --port 6112 \
		--rate 30 --count "$PING_COUNT" --size 100 >"$SCRATCH/ping.out"
	kill "$echo_pid" 2>/dev/null || true
	wait "$echo_pid" 2>/dev/null || true
	local sent received median p99
	read -r _ _ sent _ received _ median _ p99 <"$SCRATCH/ping.out"
	echo "$median $p99 $sent $received"
}

# bridged ROOM NS_A URL_A NS_B URL_B: both players' launchers in ROOM, the
# round trip between their virtual addresses, and the launchers stopped.
bridged() {
	local room=$1
	start_player "$2" "$SCRATCH/$room-a" "$LAUNCHER" "$3" "$room" a
	local a_pid=$STARTED
	start_player "$4" "$SCRATCH/$room-b" "$LAUNCHER" "$5" "$room" b
	local b_pid=$STARTED
	wait_for_line "$SCRATCH/$room-a.log" "^b is in the room" 30
	wait_for_line "$SCRATCH/$room-b.log" "^a is in the room" 30
	ping_pong "$2" 10.77.0.2 "$4" 10.77.0.3
	kill -INT "$a_pid" "$b_pid" 2>/dev/null || true
	wait "$a_pid" "$b_pid" 2>/dev/null || true
}

declare -A PATHS
echo "(a) far players through the single relay in the near region..." >&2
PATHS[a]=$(bridged single "$P1" ws://10.200.9.2:7700/ "$P2" ws://10.200.9.2:7700/)
echo "(b) far players through the cluster, on the far node..." >&2
PATHS[b]=$(bridged far "$P1" ws://10.200.1.1:7710/ "$P2" ws://10.200.2.1:7710/)
echo "(c) across the regions through the cluster..." >&2
PATHS[c]=$(bridged cross "$P1" ws://10.200.1.1:7710/ "$P3" ws://10.200.3.1:7710/)
echo "(d) across the regions over the bare links..." >&2
PATHS[d]=$(ping_pong "$P1" 10.200.1.2 "$P3" 10.200.3.2)

ms() { awk -v us="$1" 'BEGIN { printf "%.1f ms", us / 1000 }'; }
echo
echo "Regions 100 ms apart (50 ms each way), players 5 ms from their region's machine;"
echo "NATS in the near region; 100-byte datagrams, $PING_COUNT pings at 30/s per path"
printf '| %-58s | %-10s | %-10s | %-5s |\n' path median p99 lost
printf '|%s|%s|%s|%s|\n' ------------------------------------------------------------ ------------ ------------ -------
for row in "a:(a) far to far, single relay in the near region" "b:(b) far to far, cluster, both on the far node" \
	"c:(c) far to near, cluster, each on its region's node" "d:(d) far to near, the bare links (physical path)"; do
	read -r median p99 sent received <<<"${PATHS[${row%%:*}]}"
	printf '| %-58s | %-10s | %-10s | %-5s |\n' "${row#*:}" "$(ms "$median")" "$(ms "$p99")" "$((sent - received))"
done
