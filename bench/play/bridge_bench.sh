#!/usr/bin/env bash
# What the bridge costs the game: UDP ping-pong between two players through
# launcher, relay and launcher, against the same ping-pong over a direct link
# with the same one-way delay, so the difference is the bridge's own cost.
#
# Two kinds of link:
#   wan   every link holds each packet 15 ms (delay_link: TUN devices and a
#         forwarder, since the kernel may have no netem); the direct link
#         holds it 30 ms, as long as the two hops of the bridged path.
#         Ping-pong at 30/s and 300/s.
#   veth  plain veth pairs: ping-pong at 300/s, the highest rate of 100-byte
#         datagrams carried one way with less than 0.1% loss, and at that
#         rate the CPU time per datagram of each launcher, of the relay and
#         of the whole machine, whose CPUs the whole path shares.
#   hops  veth again, and where the bridged round trip's time goes: the
#         kernel's timestamps of each ping at every interface on its way
#         (hop_trace), as a median and p99 per hop.
# Each runs the launcher as shipped (TCP_NODELAY) and a variant with Nagle's
# algorithm on (corvessa-launcher-nagle), for comparison.
#
#      ┌───────────────────────── relay ─────────────────────────┐
#      │ corvessa-relay on 0.0.0.0:7710                           │
#      │   ra 172.31.77.1                     rb 172.31.77.5      │
#      └────┬─────────────────────────────────────────┬──────────┘
#           │ veth or 15 ms                           │ veth or 15 ms
#      ┌────┴─────────────────┐ direct: veth or ┌─────┴────────────────┐
#      │ a0 172.31.77.2       │ 30 ms           │ b0 172.31.77.6       │
#      │ Corvessa 10.77.0.2   │ d0 ─────── d1   │ Corvessa 10.77.0.3   │
#      │ udp_probe ping/blast │ 172.31.79.1/.2  │ udp_probe echo/sink  │
#      └──────── a ───────────┘                 └──────── b ───────────┘
#
# The relay runs with its per-member budgets lifted to their maximum: one
# member here sends far past what a player does (the one-way rate goes to
# 80,000 datagrams a second), and the budgets would measure themselves
# instead of the path. Every table says so.
#
# Usage, as root: bench/play/bridge_bench.sh [build folder, default build/release] [wan|veth|hops|all]
#        bench/play/bridge_bench.sh - relay-budgets   (prints the relay's budget options and exits)
# (cmake --preset release && cmake --build build/release --target corvessa-relay
#  corvessa-launcher corvessa-launcher-nagle corvessa-wintun-standin udp_probe delay_link hop_trace)
# Environment: PING_COUNT_30, PING_COUNT_300, RATES, WAN_DELAY_MS; COMPARE,
# the path of another corvessa-launcher (an older build, say) to measure as a
# third variant; RELAY, another corvessa-relay to bridge with; and NAGLE=0 to
# leave the Nagle variant out.
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# The largest each budget takes (corvessa-relay refuses one more): no limit
# at all in practice.
RELAY_BUDGETS=(--member-datagrams-per-second 1000000000000 --member-bytes-per-second 1000000000000 --member-deliveries-per-second 1000000000000)
BUDGETS_NOTE="relay: per-member budgets lifted (${RELAY_BUDGETS[*]})"
if [[ ${2:-} == relay-budgets ]]; then
	echo "${RELAY_BUDGETS[*]}"
	exit 0
fi
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
KIND=${2:-all}
LAUNCHER="$BUILD/src/corvessa-launcher"
RELAY=$(realpath "${RELAY:-$BUILD/src/relay_server/corvessa-relay}")
WINTUN="$BUILD/standins/wintun/libwintun.so"
PROBE="$BUILD/bench/play/udp_probe"
DELAY_LINK="$BUILD/bench/play/delay_link"
HOP_TRACE="$BUILD/bench/play/hop_trace"
declare -A LAUNCHERS=([shipped]="$LAUNCHER" [nagle]="$BUILD/bench/play/corvessa-launcher-nagle")
VARIANTS=(shipped)
[[ ${NAGLE:-1} == 0 ]] || VARIANTS+=(nagle)
if [[ -n ${COMPARE:-} ]]; then
	LAUNCHERS[compared]=$(realpath "$COMPARE")
	VARIANTS+=(compared)
fi
PING_COUNT_30=${PING_COUNT_30:-600}
PING_COUNT_300=${PING_COUNT_300:-3000}
RATES=${RATES:-"8000 16000 24000 32000 40000 48000 56000 64000 80000"}
WAN_DELAY_MS=${WAN_DELAY_MS:-15}

case $KIND in wan | veth | hops | all) ;; *) echo "bridge_bench: unknown kind '$KIND' (wan, veth, hops or all)" >&2; exit 2 ;; esac
for file in "$RELAY" "$WINTUN" "$PROBE" "$DELAY_LINK" "$HOP_TRACE" "${LAUNCHERS[@]}"; do
	[[ -e $file ]] || { echo "bridge_bench: $file is missing; build it first" >&2; exit 1; }
done
export LAUNCHER WINTUN RELAY
# shellcheck source=../../tests/e2e/netns_lib.sh
source "$ROOT/tests/e2e/netns_lib.sh"
# The library echoes every command; a benchmark's output is its table.
pretty() { :; }

source "$ROOT/bench/play/delay_lib.sh"

# ping_pong FROM TO RATE COUNT: prints "median p99 sent received" (µs).
ping_pong() {
	local from=$1 to=$2 rate=$3 count=$4
	start_in "$B_NS" "$SCRATCH/echo.out" "$PROBE" echo --bind "$to" --port 6112 --seconds $((count / rate + 20))
	local echo_pid=$STARTED
	sleep 0.3
	ip netns exec "$A_NS" "$PROBE" ping --bind "$from" --bind-port 6112 --to "$to" --port 6112 \
		--rate "$rate" --count "$count" --size 100 >"$SCRATCH/ping.out"
	kill "$echo_pid" 2>/dev/null || true
	wait "$echo_pid" 2>/dev/null || true
	local sent received median p99
	read -r _ _ sent _ received _ median _ p99 <"$SCRATCH/ping.out"
	echo "$median $p99 $sent $received"
}

# cpu_ticks PID: user and system time of every thread of PID, in clock ticks;
# 0 for "-", no process.
cpu_ticks() { if [[ $1 == - ]]; then echo 0; else awk '{ print $14 + $15 }' "/proc/$1/stat"; fi; }
# wakeups PID: how often the threads of PID have gone to sleep and been woken
# (voluntary context switches), summed over the threads alive now; 0 for "-".
wakeups() { [[ $1 == - ]] && { echo 0; return; }; cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'; }
# machine_ticks: the whole machine's busy and total CPU time since boot, in
# clock ticks (steal counts as busy: a host that takes the CPU away is a limit
# like any other).
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat; }

# per_datagram FORMAT TOTAL DATAGRAMS: TOTAL / DATAGRAMS, printed with FORMAT.
per_datagram() { awk -v f="$1" -v t="$2" -v n="$3" 'BEGIN { printf f, t / n }'; }

# max_rate FROM TO A_PID B_PID RELAY_PID: the highest rate of the list that
# loses less than 0.1% of 100-byte datagrams sent for two seconds from FROM to
# TO, then "rate a_us b_us relay_us a_wakeups b_wakeups relay_wakeups
# machine_us busy busy_next": at that rate, the CPU time and the wake-ups per
# datagram of the sender's and the receiver's launcher and of the relay ("-"
# for none), the whole machine's busy CPU time per datagram (probes and the
# kernel's UDP, TCP and TUN work included), and how busy the machine's CPUs
# were (%) while sending at that rate and at the first rate that lost.
max_rate() {
	local from=$1 to=$2 pids=("$3" "$4" "$5")
	local best=0 best_busy=0 next_busy=- best_cpu=() best_wakeups=() best_m=0 rate sent received busy
	local cpu0=() cpu1=() wake0=() wake1=() m0 t0 m1 t1 m2 i
	local tick_us=$((1000000 / $(getconf CLK_TCK)))
	for rate in $RATES; do
		sent=$((rate * 2))
		start_in "$B_NS" "$SCRATCH/sink.out" "$PROBE" sink --bind "$to" --port 6112 --seconds 6
		local sink_pid=$STARTED
		sleep 0.3
		for i in 0 1 2; do cpu0[i]=$(cpu_ticks "${pids[i]}") wake0[i]=$(wakeups "${pids[i]}"); done
		read -r m0 t0 < <(machine_ticks)
		ip netns exec "$A_NS" "$PROBE" blast --bind "$from" --bind-port 6112 --to "$to" --port 6112 \
			--rate "$rate" --count "$sent" --size 100 >/dev/null
		read -r m1 t1 < <(machine_ticks)
		wait "$sink_pid" || true
		for i in 0 1 2; do cpu1[i]=$(cpu_ticks "${pids[i]}") wake1[i]=$(wakeups "${pids[i]}"); done
		read -r m2 _ < <(machine_ticks)
		busy=$(per_datagram %.0f $(((m1 - m0) * 100)) $((t1 - t0 > 0 ? t1 - t0 : 1)))
		received=$(awk '{ print $3 }' "$SCRATCH/sink.out")
		printf '    %6d/s: %d of %d arrived, machine %d%% busy\n' "$rate" "$received" "$sent" "$busy" >&2
		if ((received * 1000 < sent * 999)); then
			next_busy=$busy
			break
		fi
		best=$rate best_busy=$busy
		for i in 0 1 2; do
			best_cpu[i]=$(per_datagram %.1f $(((cpu1[i] - cpu0[i]) * tick_us)) "$sent")
			best_wakeups[i]=$(per_datagram %.2f $((wake1[i] - wake0[i])) "$sent")
		done
		best_m=$(per_datagram %.1f $(((m2 - m0) * tick_us)) "$sent")
	done
	echo "$best ${best_cpu[0]:-0} ${best_cpu[1]:-0} ${best_cpu[2]:-0} ${best_wakeups[0]:-0} ${best_wakeups[1]:-0} ${best_wakeups[2]:-0} $best_m $best_busy $next_busy"
}

# bridge_up VARIANT: relay and both launchers of VARIANT, until b is in the
# room. Each run has files of its own, so no wait can be met by the lines of
# an earlier run.
bridge_up() {
	local run="$SCRATCH/$1-$KIND_NOW"
	start_in "$RELAY_NS" "$run-relay.out" "$RELAY" --listen 0.0.0.0:7710 "${RELAY_BUDGETS[@]}"
	RELAY_PID=$STARTED
	wait_for_line "$run-relay.out" .
	start_player "$A_NS" "$run-a" "${LAUNCHERS[$1]}" ws://172.31.77.1:7710/ bench a
	A_PID=$STARTED
	start_player "$B_NS" "$run-b" "${LAUNCHERS[$1]}" ws://172.31.77.5:7710/ bench b
	B_PID=$STARTED
	wait_for_line "$run-a.log" "^b is in the room"
}
bridge_down() {
	local pid
	for pid in "$A_PID" "$B_PID" "$RELAY_PID"; do
		kill -INT "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	done
}

# topology KIND: the three namespaces and their links, fresh for each kind.
topology() {
	KIND_NOW=$1
	RELAY_NS="$TAG-relay-$1" A_NS="$TAG-a-$1" B_NS="$TAG-b-$1"
	for ns in "$RELAY_NS" "$A_NS" "$B_NS"; do make_namespace "$ns"; done
	if [[ $1 != wan ]]; then
		link_namespaces "$RELAY_NS" ra 172.31.77.1/30 "$A_NS" a0 172.31.77.2/30
		link_namespaces "$RELAY_NS" rb 172.31.77.5/30 "$B_NS" b0 172.31.77.6/30
		link_namespaces "$A_NS" d0 172.31.79.1/30 "$B_NS" d1 172.31.79.2/30
	else
		delay_link "$RELAY_NS" ra 172.31.77.1 "$A_NS" a0 172.31.77.2 "$WAN_DELAY_MS"
		delay_link "$RELAY_NS" rb 172.31.77.5 "$B_NS" b0 172.31.77.6 "$WAN_DELAY_MS"
		delay_link "$A_NS" d0 172.31.79.1 "$B_NS" d1 172.31.79.2 $((2 * WAN_DELAY_MS))
	fi
}

ms() { awk -v us="$1" 'BEGIN { printf "%.1f ms", us / 1000 }'; }
us() { awk -v us="$1" 'BEGIN { printf "%.0f µs", us }'; }

wan() {
	topology wan
	local rates=(30 300) counts=("$PING_COUNT_30" "$PING_COUNT_300") i row variant
	declare -A WAN
	for i in 0 1; do
		echo "wan: direct ping-pong at ${rates[i]}/s..." >&2
		WAN[direct,$i]=$(ping_pong 172.31.79.1 172.31.79.2 "${rates[i]}" "${counts[i]}")
	done
	for variant in "${VARIANTS[@]}"; do
		echo "wan: bridge ($variant)..." >&2
		bridge_up "$variant"
		for i in 0 1; do WAN[$variant,$i]=$(ping_pong 10.77.0.2 10.77.0.3 "${rates[i]}" "${counts[i]}"); done
		bridge_down
	done
	echo
	echo "WAN: ${WAN_DELAY_MS} ms each way per hop, direct link $((2 * WAN_DELAY_MS)) ms each way; 100-byte datagrams"
	echo "$BUDGETS_NOTE"
	printf '| %-22s | %-26s | %-26s |\n' path "30/s median / p99 (lost)" "300/s median / p99 (lost)"
	printf '|%s|%s|%s|\n' ------------------------ ---------------------------- ----------------------------
	for row in direct "${VARIANTS[@]}"; do
		local label=$row
		[[ $row == shipped ]] && label="bridge (TCP_NODELAY)"
		[[ $row == nagle ]] && label="bridge, Nagle on"
		[[ $row == compared ]] && label="bridge, COMPARE"
		[[ $row == direct ]] && label="direct link"
		local cells=()
		for i in 0 1; do
			local median p99 sent received
			read -r median p99 sent received <<<"${WAN[$row,$i]}"
			cells+=("$(ms "$median") / $(ms "$p99") ($((sent - received)))")
		done
		printf '| %-22s | %-26s | %-26s |\n' "$label" "${cells[0]}" "${cells[1]}"
	done
}

veth() {
	topology veth
	local variant median p99 sent received rate a_us b_us relay_us a_wakeups b_wakeups relay_wakeups machine_us busy next_busy
	declare -A ROW
	echo "veth: direct ping-pong at 300/s..." >&2
	read -r median p99 sent received < <(ping_pong 172.31.79.1 172.31.79.2 300 "$PING_COUNT_300")
	echo "  one-way rate..." >&2
	read -r rate a_us b_us relay_us a_wakeups b_wakeups relay_wakeups machine_us busy next_busy \
		< <(max_rate 172.31.79.1 172.31.79.2 - - -)
	ROW[direct]="$(us "$median") | $(us "$p99") | $((sent - received)) | $rate/s | - | - | - | $machine_us µs, $busy% ($next_busy%)"
	for variant in "${VARIANTS[@]}"; do
		echo "veth: bridge ($variant)..." >&2
		bridge_up "$variant"
		read -r median p99 sent received < <(ping_pong 10.77.0.2 10.77.0.3 300 "$PING_COUNT_300")
		echo "  one-way rate..." >&2
		read -r rate a_us b_us relay_us a_wakeups b_wakeups relay_wakeups machine_us busy next_busy \
			< <(max_rate 10.77.0.2 10.77.0.3 "$A_PID" "$B_PID" "$RELAY_PID")
		ROW[$variant]="$(us "$median") | $(us "$p99") | $((sent - received)) | $rate/s | $a_us µs, $a_wakeups | $b_us µs, $b_wakeups | $relay_us µs, $relay_wakeups | $machine_us µs, $busy% ($next_busy%)"
		bridge_down
	done
	echo
	echo "veth: ping-pong at 300/s; the highest one-way rate with < 0.1% loss of 100-byte datagrams"
	echo "(of $RATES); at that rate, per datagram: the CPU time and wake-ups (the threads' voluntary"
	echo "context switches) of each launcher and of the relay, and the whole machine's busy CPU time, with"
	echo "the share of its $(nproc) CPUs busy at that rate (and at the next rate up, which lost)"
	echo "$BUDGETS_NOTE"
	echo "| path | median RTT | p99 RTT | lost | max rate | sender: CPU, wake-ups | receiver: CPU, wake-ups | relay: CPU, wake-ups | machine: CPU, busy (next) |"
	echo "|---|---|---|---|---|---|---|---|---|"
	echo "| direct link | ${ROW[direct]} |"
	echo "| bridge (TCP_NODELAY) | ${ROW[shipped]} |"
	[[ -z ${ROW[nagle]:-} ]] || echo "| bridge, Nagle on | ${ROW[nagle]} |"
	[[ -z ${ROW[compared]:-} ]] || echo "| bridge, COMPARE | ${ROW[compared]} |"
}

# Once for each variant: the ping-pong of veth, with hop_trace listening at
# both adapters, both players' links and both of the relay's.
hops() {
	topology hops
	local variant
	for variant in "${VARIANTS[@]}"; do
		echo "hops: bridge ($variant)..." >&2
		bridge_up "$variant"
		local out="$SCRATCH/hops-$variant.out"
		start_in "$RELAY_NS" "$out" "$HOP_TRACE" --game-a "$A_NS:Corvessa" --link-a "$A_NS:a0" \
			--relay-a "$RELAY_NS:ra" --relay-b "$RELAY_NS:rb" --link-b "$B_NS:b0" --game-b "$B_NS:Corvessa"
		local trace_pid=$STARTED
		wait_for_line "$out" '^ready$'
		local median p99 sent received wa0 wb0 wr0 wa1 wb1 wr1
		wa0=$(wakeups "$A_PID") wb0=$(wakeups "$B_PID") wr0=$(wakeups "$RELAY_PID")
		read -r median p99 sent received < <(ping_pong 10.77.0.2 10.77.0.3 300 "$PING_COUNT_300")
		wa1=$(wakeups "$A_PID") wb1=$(wakeups "$B_PID") wr1=$(wakeups "$RELAY_PID")
		kill -TERM "$trace_pid"
		wait "$trace_pid" || true
		bridge_down
		echo
		echo "hops: bridge ($variant), ping-pong at 300/s on veth: probe's median RTT $(us "$median"), p99 $(us "$p99")"
		echo "$BUDGETS_NOTE"
		echo "wake-ups per round trip: launcher a $(per_datagram %.2f $((wa1 - wa0)) "$received"), relay" \
			"$(per_datagram %.2f $((wr1 - wr0)) "$received"), launcher b $(per_datagram %.2f $((wb1 - wb0)) "$received")"
		grep -v '^ready$' "$out"
	done
}

case $KIND in
	wan) wan ;;
	veth) veth ;;
	hops) hops ;;
	all) wan && veth && hops ;;
esac
