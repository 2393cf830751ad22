#!/usr/bin/env bash
# Three players on two relays of one cluster, everything in network
# namespaces of this test:
#
#      ┌──────────────────────────── relays ─────────────────────────────┐
#      │ nats-server -js on 127.0.0.1:4222 (its store in the scratch dir) │
#      │ node a on 0.0.0.0:7710        node b on 0.0.0.0:7711             │
#      │  ra 172.31.79.1/30   rb 172.31.79.5/30   rc 172.31.79.9/30       │
#      └──────┬───────────────────────┬───────────────────────┬──────────┘
#             │ veth                  │ veth                  │ veth
#      ┌──────┴────────────┐ ┌────────┴──────────┐ ┌──────────┴────────┐
#      │ a0 172.31.79.2/30 │ │ b0 172.31.79.6/30 │ │ c0 172.31.79.10/30│
#      │ alice, on node a  │ │ bob, on node b    │ │ carol, on node a  │
#      └───────────────────┘ └───────────────────┘ └───────────────────┘
#
# Alice and bob are on different nodes of one room: the game's broadcast,
# its unicast reply and its announcement cross the cluster. NATS stopped:
# alice and carol play on, bob is shown as left, and back he comes with news
# when NATS is restarted. Node b killed: alice sees bob leave within 10 s.
source "$(dirname "$0")/netns_lib.sh"
: "${RELAY:?path of corvessa-relay}"
NATS_SERVER=${NATS_SERVER:-/usr/sbin/nats-server}
[[ -x $NATS_SERVER ]] || { echo "SKIPPED: nats-server is not installed"; exit 77; }

relay_ns="$TAG-relay" alice_ns="$TAG-alice" bob_ns="$TAG-bob" carol_ns="$TAG-carol"
na() { in_ns "$alice_ns" "$@"; }

for ns in "$relay_ns" "$alice_ns" "$bob_ns" "$carol_ns"; do make_namespace "$ns"; done
link_namespaces "$relay_ns" ra 172.31.79.1/30 "$alice_ns" a0 172.31.79.2/30
link_namespaces "$relay_ns" rb 172.31.79.5/30 "$bob_ns" b0 172.31.79.6/30
link_namespaces "$relay_ns" rc 172.31.79.9/30 "$carol_ns" c0 172.31.79.10/30

# start_nats: NATS with JetStream in the relays' namespace, on its loopback;
# the same store every time, as an operator's restart would have it.
nats_runs=0
start_nats() {
	nats_runs=$((nats_runs + 1))
	start_in "$relay_ns" "$SCRATCH/nats-$nats_runs.out" "$NATS_SERVER" -js -sd "$SCRATCH/nats-store" \
		-a 127.0.0.1 -p 4222 -l "$SCRATCH/nats-$nats_runs.log"
	nats_pid=$STARTED
	wait_for_line "$SCRATCH/nats-$nats_runs.log" "Server is ready" 15
}

# wait_for_count FILE REGEX COUNT [SECONDS]: until COUNT lines of FILE match.
wait_for_count() {
	local file=$1 pattern=$2 count=$3 limit=${4:-15} waited=0
	until (($(grep -Ec -- "$pattern" "$file" 2>/dev/null || true) >= count)); do
		sleep 0.1
		waited=$((waited + 1))
		((waited <= limit * 10)) || die "fewer than $count lines matching '$pattern' in $(basename "$file") after ${limit}s"
	done
}

start_nats
for node in a:7710 b:7711; do
	start_in "$relay_ns" "$SCRATCH/node-${node%%:*}.out" "$RELAY" --listen "0.0.0.0:${node##*:}" \
		--cluster nats://127.0.0.1:4222 --node "${node%%:*}" --log "$SCRATCH/node-${node%%:*}.log"
	declare "node_${node%%:*}_pid=$STARTED"
	wait_for_line "$SCRATCH/node-${node%%:*}.log" "^listening on ws://" 15
done

say "alice and carol join the room on node a, bob on node b"
start_player "$alice_ns" "$SCRATCH/alice" "$LAUNCHER" ws://172.31.79.1:7710/ tavern alice
start_player "$bob_ns" "$SCRATCH/bob" "$LAUNCHER" ws://172.31.79.5:7711/ tavern bob
bob_pid=$STARTED
wait_for_line "$SCRATCH/alice.log" "^bob is in the room \(peer 1, 10\.77\.0\.3\)$"
wait_for_line "$SCRATCH/bob.log" "^alice is in the room \(peer 0, 10\.77\.0\.2\)$"
start_player "$carol_ns" "$SCRATCH/carol" "$LAUNCHER" ws://172.31.79.9:7710/ tavern carol
for name in alice bob; do wait_for_line "$SCRATCH/$name.log" "^carol is in the room \(peer 2, 10\.77\.0\.4\)$"; done

# cross_node_round MARK: alice broadcasts on 6112 and bob's game answers
# her (a unicast), across the nodes.
cross_node_round() {
	local out="$SCRATCH/bob-serve-$1.out"
	start_in "$bob_ns" "$out" python3 "$LAN_PEER" serve --port 6112 --count 1 --seconds 8 --reply
	local serve_pid=$STARTED
	wait_for_line "$out" "^listening on"
	na python3 "$LAN_PEER" send --bind 10.77.0.2 --bind-port 6112 --to 10.77.0.255 --port 6112 \
		--text "$1" --expect-reply 5 >"$SCRATCH/alice-send-$1.out"
	wait_exit "$serve_pid" 10
	expect_line "$out" "got 10.77.0.2:6112 -> :6112 len ${#1} $1"
	expect_line "$SCRATCH/alice-send-$1.out" "reply 10.77.0.3:6112 re:$1"
}

say "the game's broadcast and its unicast reply cross the nodes"
cross_node_round hello-cluster

say "an announcement from alice reaches bob on the other node with her virtual address"
start_in "$bob_ns" "$SCRATCH/bob-announce.out" python3 "$LAN_PEER" serve --port 10247 --count 1 --seconds 8
serve_pid=$STARTED
wait_for_line "$SCRATCH/bob-announce.out" "^listening on"
na python3 "$LAN_PEER" send --bind 10.77.0.2 --to 10.77.0.255 --port 10247 --size 432 --lan-address 192.168.1.50 >/dev/null
wait_exit "$serve_pid" 10
expect_match "$SCRATCH/bob-announce.out" '^got 10\.77\.0\.2:[0-9]+ -> :10247 len 432 announcement host 10\.77\.0\.2$'

say "NATS stopped: bob is shown as left on node a, and alice and carol play on"
kill -TERM "$nats_pid"
wait_exit "$nats_pid" 10
wait_for_line "$SCRATCH/alice.log" "^peer 1 left$" 10
wait_for_line "$SCRATCH/carol.log" "^peer 1 left$" 10
wait_for_line "$SCRATCH/bob.log" "^peer 0 left$" 10
wait_for_line "$SCRATCH/node-a.log" "cluster: lost NATS" 10
start_in "$carol_ns" "$SCRATCH/carol-serve.out" python3 "$LAN_PEER" serve --port 6112 --count 1 --seconds 8 --reply
serve_pid=$STARTED
wait_for_line "$SCRATCH/carol-serve.out" "^listening on"
na python3 "$LAN_PEER" send --bind 10.77.0.2 --bind-port 6112 --to 10.77.0.4 --port 6112 --text local-play \
	--expect-reply 5 >"$SCRATCH/alice-local.out"
wait_exit "$serve_pid" 10
expect_line "$SCRATCH/alice-local.out" "reply 10.77.0.4:6112 re:local-play"

say "NATS back: bob rejoins alice's and carol's room with news, and play crosses the nodes again"
start_nats
wait_for_count "$SCRATCH/alice.log" "^bob is in the room \(peer 1, 10\.77\.0\.3\)$" 2 15
wait_for_count "$SCRATCH/bob.log" "^alice is in the room \(peer 0, 10\.77\.0\.2\)$" 2 15
wait_for_line "$SCRATCH/node-a.log" "cluster: NATS is back" 10
cross_node_round after-restart

say "node b killed: alice and carol see bob leave within 10 s"
kill -KILL "$node_b_pid"
wait_for_count "$SCRATCH/alice.log" "^peer 1 left$" 2 10
wait_for_count "$SCRATCH/carol.log" "^peer 1 left$" 2 10
wait_exit "$bob_pid" 15
((EXIT_STATUS == 1)) || die "bob's launcher ended with status $EXIT_STATUS when his node was killed"
wait_for_line "$SCRATCH/node-a.log" "cluster: node 'b' stopped answering" 10

say "passed"
