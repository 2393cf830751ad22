#!/usr/bin/env bash
# How much the bridge costs the game: UDP ping-pong between two players
# through launcher, relay and launcher, against the same ping-pong over a
# direct veth link; and the highest rate of 100-byte datagrams the bridge
# carries one way with less than 0.1% loss. Once with the relay socket as the
# system leaves it (Nagle's algorithm on) and once with TCP_NODELAY.
#
#      ┌───────────────────────── relay ─────────────────────────┐
#      │ corvessa-relay on 0.0.0.0:7710                           │
#      │   ra 172.31.77.1/30                  rb 172.31.77.5/30   │
#      └────┬─────────────────────────────────────────┬──────────┘
#           │ veth                                    │ veth
#      ┌────┴─────────────────┐   direct veth   ┌─────┴────────────────┐
#      │ a0 172.31.77.2/30    │ d0 ─────── d1   │ b0 172.31.77.6/30    │
#      │ Corvessa 10.77.0.2   │ 172.31.79.1/30  │ Corvessa 10.77.0.3   │
#      │ udp_probe ping/blast │ 172.31.79.2/30  │ udp_probe echo/sink  │
#      └──────── a ───────────┘                 └──────── b ───────────┘
#
# Usage, as root: bench/play/bridge_bench.sh [build folder, default build/release]
# (cmake --preset release && cmake --build build/release --target corvessa-relay
#  corvessa-launcher corvessa-launcher-nodelay corvessa-wintun-standin udp_probe)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
RELAY="$BUILD/src/relay_server/corvessa-relay"
WINTUN="$BUILD/standins/wintun/libwintun.so"
PROBE="$BUILD/bench/play/udp_probe"
declare -A LAUNCHERS=([nagle]="$BUILD/src/corvessa-launcher" [nodelay]="$BUILD/bench/play/corvessa-launcher-nodelay")
PING_RATE=${PING_RATE:-300}
PING_COUNT=${PING_COUNT:-3000}
RATES=${RATES:-"1000 2000 4000 8000 12000 16000 24000 32000 48000 64000"}

[[ $(id -u) -eq 0 ]] || { echo "bridge_bench: run me as root" >&2; exit 1; }
for file in "$RELAY" "$WINTUN" "$PROBE" "${LAUNCHERS[@]}"; do
	[[ -x $file || -f $file ]] || { echo "bridge_bench: $file is missing; build it first" >&2; exit 1; }
done

TAG="cvbench$$"
RELAY_NS="$TAG-relay" A_NS="$TAG-a" B_NS="$TAG-b"
WORK=$(mktemp -d "/tmp/corvessa-bench.XXXXXX")
PIDS=()

cleanup() {
	set +e
	for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
	for ns in "$RELAY_NS" "$A_NS" "$B_NS"; do ip netns del "$ns" 2>/dev/null; done
	rm -rf "$WORK"
}
trap cleanup EXIT

start_in() { # NS LOG COMMAND...; pid in $STARTED
	local ns=$1 log=$2
	shift 2
	ip netns exec "$ns" "$@" >"$log" 2>&1 &
	STARTED=$!
	PIDS+=("$STARTED")
}
wait_for() { # FILE REGEX
	for _ in $(seq 300); do grep -Eq "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
	echo "bridge_bench: no '$2' in $1" >&2
	cat "$1" >&2
	exit 1
}
stop() { # PID...: Ctrl+C, then wait
	for pid in "$@"; do kill -INT "$pid" 2>/dev/null || true; done
	for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

for ns in "$RELAY_NS" "$A_NS" "$B_NS"; do
	ip netns add "$ns"
	ip -n "$ns" link set lo up
	ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
done
veth() { # NS_A IF_A ADDR_A NS_B IF_B ADDR_B
	ip -n "$1" link add "$2" type veth peer name "$5" netns "$4"
	ip -n "$1" address add "$3" dev "$2"
	ip -n "$4" address add "$6" dev "$5"
	ip -n "$1" link set "$2" up
	ip -n "$4" link set "$5" up
}
veth "$RELAY_NS" ra 172.31.77.1/30 "$A_NS" a0 172.31.77.2/30
veth "$RELAY_NS" rb 172.31.77.5/30 "$B_NS" b0 172.31.77.6/30
veth "$A_NS" d0 172.31.79.1/30 "$B_NS" d1 172.31.79.2/30

# ping FROM TO: prints "median p99" in microseconds and the loss.
ping_pong() {
	local from=$1 to=$2
	start_in "$B_NS" "$WORK/echo.out" "$PROBE" echo --bind "$to" --port 6112 --seconds $((PING_COUNT / PING_RATE + 15))
	local echo_pid=$STARTED
	sleep 0.3
	ip netns exec "$A_NS" "$PROBE" ping --bind "$from" --bind-port 6112 --to "$to" --port 6112 \
		--rate "$PING_RATE" --count "$PING_COUNT" --size 100 >"$WORK/ping.out"
	kill "$echo_pid" 2>/dev/null || true
	wait "$echo_pid" 2>/dev/null || true
	read -r _ _ sent _ received _ median _ p99 <"$WORK/ping.out"
	echo "$median $p99 $sent $received"
}

# Highest rate of the list that loses less than 0.1% of 100-byte datagrams
# sent for two seconds from 10.77.0.2 to 10.77.0.3.
max_rate() {
	local best=0 rate sent received
	for rate in $RATES; do
		sent=$((rate * 2))
		start_in "$B_NS" "$WORK/sink.out" "$PROBE" sink --bind 10.77.0.3 --port 6112 --seconds 6
		local sink_pid=$STARTED
		sleep 0.3
		ip netns exec "$A_NS" "$PROBE" blast --bind 10.77.0.2 --bind-port 6112 --to 10.77.0.3 --port 6112 \
			--rate "$rate" --count "$sent" --size 100 >/dev/null
		wait "$sink_pid" || true
		received=$(awk '{ print $3 }' "$WORK/sink.out")
		printf '    %6d/s: %d of %d arrived\n' "$rate" "$received" "$sent" >&2
		if ((received * 1000 >= sent * 999)); then best=$rate; else break; fi
	done
	echo "$best"
}

echo "direct veth ping-pong ($PING_RATE/s, $PING_COUNT datagrams of 100 bytes)..." >&2
read -r direct_median direct_p99 direct_sent direct_received < <(ping_pong 172.31.79.1 172.31.79.2)

declare -A MEDIAN P99 LOST RATE
for variant in nagle nodelay; do
	echo "bridge with $variant: starting relay and launchers..." >&2
	start_in "$RELAY_NS" "$WORK/relay.out" "$RELAY" --listen 0.0.0.0:7710
	relay_pid=$STARTED
	wait_for "$WORK/relay.out" .
	start_in "$A_NS" "$WORK/a.out" "${LAUNCHERS[$variant]}" play --wintun "$WINTUN" --relay ws://172.31.77.1:7710/ \
		--room bench --name a --log "$WORK/a.log"
	a_pid=$STARTED
	wait_for "$WORK/a.log" "^bridging"
	start_in "$B_NS" "$WORK/b.out" "${LAUNCHERS[$variant]}" play --wintun "$WINTUN" --relay ws://172.31.77.5:7710/ \
		--room bench --name b --log "$WORK/b.log"
	b_pid=$STARTED
	wait_for "$WORK/b.log" "^bridging"
	wait_for "$WORK/a.log" "^b is in the room"

	echo "  ping-pong..." >&2
	read -r median p99 sent received < <(ping_pong 10.77.0.2 10.77.0.3)
	MEDIAN[$variant]=$median P99[$variant]=$p99 LOST[$variant]=$((sent - received))
	echo "  one-way rate..." >&2
	RATE[$variant]=$(max_rate)
	stop "$a_pid" "$b_pid"
	stop "$relay_pid"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }'; }
echo
printf '%-28s %12s %12s %8s %8s %14s\n' "path" "median RTT" "p99 RTT" "x med" "x p99" "max rate"
printf '%-28s %10.0f µs %10.0f µs %8s %8s %14s\n' "direct veth" "$direct_median" "$direct_p99" 1.0 1.0 "-"
for variant in nagle nodelay; do
	printf '%-28s %10.0f µs %10.0f µs %8s %8s %11s/s\n' "bridge, $variant" "${MEDIAN[$variant]}" "${P99[$variant]}" \
		"$(ratio "${MEDIAN[$variant]}" "$direct_median")" "$(ratio "${P99[$variant]}" "$direct_p99")" "${RATE[$variant]}"
done
echo
echo "pings lost: direct $((direct_sent - direct_received)), nagle ${LOST[nagle]}, nodelay ${LOST[nodelay]} of $PING_COUNT"
awk -v n="${P99[nagle]}" -v d="${P99[nodelay]}" 'BEGIN {
	printf "Nagle makes p99 RTT %.2f ms %s at '"$PING_RATE"'/s\n", (n - d) / 1000, (n > d ? "worse" : "better") }'
