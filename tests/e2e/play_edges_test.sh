#!/usr/bin/env bash
# The play session's edges against a relay of the test's own (fake_relay.py),
# launcher and relay both inside one namespace of this test:
#
#      ┌──────────────────────────── edge ────────────────────────────┐
#      │ fake_relay.py on 127.0.0.1:7790 (Welcome with a chosen peer)  │
#      │ corvessa-launcher play --relay ws://127.0.0.1:7790/           │
#      │   Corvessa 10.77.0.(peer + 2)/24 when the peer id allows one  │
#      └───────────────────────────────────────────────────────────────┘
source "$(dirname "$0")/netns_lib.sh"

edge_ns="$TAG-edge"
ne() { in_ns "$edge_ns" "$@"; }
make_namespace "$edge_ns"
FAKE_RELAY="$(dirname "$0")/fake_relay.py"

# session NAME PEER THEN [--joined NAME ...] [launcher options...]: one fake
# relay, one launcher; the launcher's status is in $EXIT_STATUS, its log in
# $SCRATCH/NAME.log.
session() {
	local name=$1 peer=$2 then=$3 joined=()
	shift 3
	while [ "${1:-}" = --joined ]; do joined+=(--joined "$2"); shift 2; done
	start_in "$edge_ns" "$SCRATCH/$name-relay.out" python3 "$FAKE_RELAY" --listen 127.0.0.1 --port 7790 \
		--peer "$peer" --then "$then" --after 1 "${joined[@]}"
	local relay=$STARTED
	wait_for_line "$SCRATCH/$name-relay.out" "^listening on" 10
	start_in "$edge_ns" "$SCRATCH/$name.out" "$LAUNCHER" play --wintun "$WINTUN" --relay ws://127.0.0.1:7790/ \
		--room edge --name "$name" --log "$SCRATCH/$name.log" "$@"
	wait_exit "$STARTED" 20
	local launcher_status=$EXIT_STATUS
	wait_exit "$relay" 15
	EXIT_STATUS=$launcher_status
}

say "peer id 253 has no address: the session fails before any adapter exists"
session p253 253 hold
((EXIT_STATUS == 1)) || die "status $EXIT_STATUS"
expect_line "$SCRATCH/p253.log" "connecting to relay ws://127.0.0.1:7790/"
expect_last_line "$SCRATCH/p253.log" "FAILED: relay assigned a peer id outside the subnet"
expect_no_match "$SCRATCH/p253.log" "^(joined|loading)"
expect_no_adapter "$edge_ns"

say "peer id 252 is 10.77.0.254 and bridges until the relay closes"
session p252 252 close
((EXIT_STATUS == 1)) || die "status $EXIT_STATUS"
expect_line "$SCRATCH/p252.log" "joined room 'edge' as peer 252, virtual address 10.77.0.254"
expect_match "$SCRATCH/p252.log" "^adapter 'Corvessa' up at 10\.77\.0\.254 \(index [0-9]+\)$"
expect_before "$SCRATCH/p252.log" "stopped; removing adapter" "FAILED: relay closed the connection"
expect_last_line "$SCRATCH/p252.log" "FAILED: relay closed the connection"
expect_no_adapter "$edge_ns"

say "a relay Error after the join ends the session with its text while the relay holds the connection"
# The relay keeps the connection open after its Error until the launcher lets
# go: only the launcher's own end can end this session.
session error 0 "error:room closed by its owner" --joined ann --joined bo
((EXIT_STATUS == 1)) || die "status $EXIT_STATUS"
expect_line "$SCRATCH/error.log" "ann is in the room (peer 1, 10.77.0.3)"
expect_line "$SCRATCH/error.log" "bo is in the room (peer 2, 10.77.0.4)"
expect_before "$SCRATCH/error.log" "stopped; removing adapter" "FAILED: relay error: room closed by its owner"
expect_last_line "$SCRATCH/error.log" "FAILED: relay error: room closed by its owner"
expect_no_adapter "$edge_ns"

say "an adapter that fails under the session ends it with the adapter's reason, not the relay's"
start_in "$edge_ns" "$SCRATCH/broken-relay.out" python3 "$FAKE_RELAY" --listen 127.0.0.1 --port 7790 --peer 0 \
	--then hold --after 1
relay=$STARTED
wait_for_line "$SCRATCH/broken-relay.out" "^listening on" 10
start_in "$edge_ns" "$SCRATCH/broken.out" "$LAUNCHER" play --wintun "$WINTUN" --relay ws://127.0.0.1:7790/ \
	--room edge --name broken --log "$SCRATCH/broken.log"
launcher=$STARTED
wait_for_line "$SCRATCH/broken.log" "^bridging; open the game's LAN screen"
# Deleting the interface detaches the stand-in's TUN descriptor: its next
# read fails, as a Wintun session does when its adapter goes away.
ne ip link delete Corvessa
wait_exit "$launcher" 20
((EXIT_STATUS == 1)) || die "status $EXIT_STATUS"
wait_exit "$relay" 15
expect_before "$SCRATCH/broken.log" "stopped; removing adapter" \
	"FAILED: cannot read from the adapter: File descriptor in bad state"
expect_last_line "$SCRATCH/broken.log" "FAILED: cannot read from the adapter: File descriptor in bad state"
expect_no_match "$SCRATCH/broken.log" "relay closed the connection"

say "a game that cannot be started fails the session and the adapter still goes"
session nogame 0 hold --game "$SCRATCH/no such folder/tessaryn"
((EXIT_STATUS == 1)) || die "status $EXIT_STATUS"
expect_before "$SCRATCH/nogame.log" "stopped; removing adapter" \
	"FAILED: cannot start $SCRATCH/no such folder/tessaryn: No such file or directory"
expect_last_line "$SCRATCH/nogame.log" "FAILED: cannot start $SCRATCH/no such folder/tessaryn: No such file or directory"
expect_no_match "$SCRATCH/nogame.log" "^started Tessaryn"
expect_no_adapter "$edge_ns"

say "passed"
