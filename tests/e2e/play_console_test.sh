#!/usr/bin/env bash
# A console that nobody reads must not stall the game. Alice traces every
# packet, and her standard output is a pipe that the test holds open and does
# not read (as a console window does while the player selects text in it):
#
#      ┌──────────────────── relay ────────────────────┐
#      │ corvessa-relay on 0.0.0.0:7710                 │
#      │  ra 172.31.77.1/30          rb 172.31.77.5/30  │
#      └──────┬─────────────────────────────┬──────────┘
#             │ veth                        │ veth
#      ┌──────┴─────────────┐       ┌───────┴────────────┐
#      │ a0 172.31.77.2/30  │       │ b0 172.31.77.6/30  │
#      │ launcher "alice"   │       │ launcher "bob"     │
#      │ --trace 1, output  │ ◀──── │ lan_peer.py sends  │
#      │ to an unread pipe  │       │ a steady stream    │
#      │ lan_peer.py counts │       │ to 10.77.0.2:6112  │
#      └────── alice ───────┘       └─────── bob ────────┘
#
# Her log file keeps every line; her console loses what it cannot hold and,
# once read again, says how many lines it did not show.
source "$(dirname "$0")/netns_lib.sh"
: "${RELAY:?path of corvessa-relay}"

relay_ns="$TAG-relay" alice_ns="$TAG-alice" bob_ns="$TAG-bob"
na() { in_ns "$alice_ns" "$@"; }
nb() { in_ns "$bob_ns" "$@"; }
for ns in "$relay_ns" "$alice_ns" "$bob_ns"; do make_namespace "$ns"; done
link_namespaces "$relay_ns" ra 172.31.77.1/30 "$alice_ns" a0 172.31.77.2/30
link_namespaces "$relay_ns" rb 172.31.77.5/30 "$bob_ns" b0 172.31.77.6/30

start_in "$relay_ns" "$SCRATCH/relay.out" "$RELAY" --listen 0.0.0.0:7710
wait_for_line "$SCRATCH/relay.out" . 10

# pipe_holds FD: the bytes waiting in the pipe open on FD.
pipe_holds() {
	python3 -c 'import array, fcntl, sys, termios
n = array.array("i", [0])
fcntl.ioctl(int(sys.argv[1]), termios.FIONREAD, n)
print(n[0])' "$1"
}

say "alice's console is a pipe that nobody reads"
mkfifo "$SCRATCH/alice.console"
# Held open for reading and writing, so the launcher's open finds a reader
# and does not wait; nothing reads it until the test says so.
exec {console}<>"$SCRATCH/alice.console"
alice=("$LAUNCHER" play --wintun "$WINTUN" --relay ws://172.31.77.1:7710/ --room stall --name alice
	--log "$SCRATCH/alice.log" --trace 1)
pretty alice "${alice[*]} >alice.console &"
ip netns exec "$alice_ns" "${alice[@]}" >"$SCRATCH/alice.console" 2>"$SCRATCH/alice.err" &
alice_pid=$!
PIDS+=("$alice_pid")
wait_for_line "$SCRATCH/alice.log" "^bridging" 30
start_player "$bob_ns" "$SCRATCH/bob" "$LAUNCHER" ws://172.31.77.5:7710/ stall bob
wait_for_line "$SCRATCH/alice.log" "^bob is in the room"

# flood_alice COUNT: bob's game sends COUNT datagrams to alice's, 2,000 a
# second; each is a trace line of about 90 bytes on alice's side.
flood_alice() {
	nb python3 "$LAN_PEER" flood --bind 10.77.0.3 --to 10.77.0.2 --count "$1" --size 20 --rate 2000 >/dev/null
}

say "bob's game traffic fills alice's console"
flood_alice 2000
waited=0
until (($(pipe_holds "$console") >= 48 * 1024)); do
	sleep 0.1
	waited=$((waited + 1))
	((waited <= 100)) || die "alice's console pipe never filled: it holds $(pipe_holds "$console") bytes"
done

say "with the console full, bob's datagrams still reach alice's game"
start_in "$alice_ns" "$SCRATCH/alice-count.out" python3 "$LAN_PEER" count --port 6112 --seconds 6
count_pid=$STARTED
wait_for_line "$SCRATCH/alice-count.out" "^listening on"
nb python3 "$LAN_PEER" flood --bind 10.77.0.3 --to 10.77.0.2 --count 500 --size 20 --rate 250 >/dev/null
wait_exit "$count_pid" 15
received=$(sed -n 's/^received \([0-9]*\)$/\1/p' "$SCRATCH/alice-count.out")
((received >= 475)) || die "only ${received:-0} of 500 datagrams reached alice's game while her console was full"
echo "alice's game received $received of 500 datagrams with her console full" >&2

say "more traffic than the console's queue of 8,192 lines holds"
# Lines are lost only past the pipe's 64 KiB and the queue together.
rounds=0
until (($(wc -l <"$SCRATCH/alice.log") >= 10000)); do
	rounds=$((rounds + 1))
	((rounds <= 8)) || die "alice's log has only $(wc -l <"$SCRATCH/alice.log") lines"
	flood_alice 4000
done

say "read again, the console says how many lines it did not show"
# A reader of its own: one that shared the test's descriptor, which can also
# write, would never see the pipe's end.
cat <"$SCRATCH/alice.console" >"$SCRATCH/alice-console.txt" &
reader_pid=$!
PIDS+=("$reader_pid")
notice='^([0-9]+) log lines? (was|were) not shown on the console$'
wait_for_line "$SCRATCH/alice-console.txt" "$notice" 30

say "Ctrl+C ends alice's session as usual"
kill -INT "$alice_pid"
wait_exit "$alice_pid" 15
((EXIT_STATUS == 0)) || die "alice's launcher ended with status $EXIT_STATUS"
expect_last_line "$SCRATCH/alice.log" "stopped; removing adapter"
expect_no_adapter "$alice_ns"
wait_for_line "$SCRATCH/alice-console.txt" "^stopped; removing adapter$" 10
expect_line "$SCRATCH/alice-console.txt" "connecting to relay ws://172.31.77.1:7710/"
# Every line of the log file is on the console or counted by a notice there.
shown=$(grep -Evc "$notice" "$SCRATCH/alice-console.txt" || true)
told=$(sed -En "s/$notice/\1/p" "$SCRATCH/alice-console.txt" | awk '{ n += $1 } END { print n + 0 }')
logged=$(wc -l <"$SCRATCH/alice.log")
echo "alice's console showed $shown lines and told of $told more; her log has $logged" >&2
((shown + told == logged)) || die "alice's console showed $shown lines and told of $told; her log has $logged"
((told > 0)) || die "alice's console lost no line: the test did not fill it"
kill "$reader_pid" 2>/dev/null || true
wait "$reader_pid" 2>/dev/null || true
exec {console}<&-

say "passed"
