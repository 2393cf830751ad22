#!/usr/bin/env bash
# Two players and a relay, each in a network namespace of this test:
#
#      ┌───────────────────────── relay ─────────────────────────┐
#      │ corvessa-relay on 0.0.0.0:7710                           │
#      │  ra 172.31.77.1/30    rb 172.31.77.5/30   rc 172.31.77.9/30│
#      └──────┬────────────────────────┬────────────────────┬─────┘
#             │ veth                   │ veth               │ veth
#      ┌──────┴───────────┐  ┌─────────┴────────┐  ┌────────┴─────────┐
#      │ a0 172.31.77.2/30│  │ b0 172.31.77.6/30│  │ c0 172.31.77.10/30│
#      │ default via ra   │  │                  │  │                  │
#      │ launcher "alice" │  │ launcher "bob"   │  │ launcher "carol" │
#      │ Corvessa 10.77.0.2│ │ Corvessa 10.77.0.3│ │ Corvessa 10.77.0.4│
#      │ lan_peer.py      │  │ lan_peer.py      │  │ (joins, leaves)  │
#      └───── alice ──────┘  └────── bob ───────┘  └───── carol ──────┘
#
# The game's part is played by lan_peer.py on each player's side; the
# launchers bridge it through their adapters (libwintun.so on /dev/net/tun)
# and the relay. Alice's a0 plays her physical network card, with the
# default route a real machine has.
source "$(dirname "$0")/netns_lib.sh"
: "${RELAY:?path of corvessa-relay}" "${CHECK_ADDRESS:=203.0.113.80}"

relay_ns="$TAG-relay" alice_ns="$TAG-alice" bob_ns="$TAG-bob" carol_ns="$TAG-carol"
nr() { in_ns "$relay_ns" "$@"; }
na() { in_ns "$alice_ns" "$@"; }
nb() { in_ns "$bob_ns" "$@"; }
nc() { in_ns "$carol_ns" "$@"; }

for ns in "$relay_ns" "$alice_ns" "$bob_ns" "$carol_ns"; do make_namespace "$ns"; done
link_namespaces "$relay_ns" ra 172.31.77.1/30 "$alice_ns" a0 172.31.77.2/30
link_namespaces "$relay_ns" rb 172.31.77.5/30 "$bob_ns" b0 172.31.77.6/30
link_namespaces "$relay_ns" rc 172.31.77.9/30 "$carol_ns" c0 172.31.77.10/30
na ip route add default via 172.31.77.1 dev a0

start_in "$relay_ns" "$SCRATCH/relay.out" "$RELAY" --listen 0.0.0.0:7710 --log "$SCRATCH/relay.log"
relay_pid=$STARTED
wait_for_line "$SCRATCH/relay.log" . 10

# play NAME RELAY_ADDRESS [more options]: the launcher's command line in PLAY.
play() {
	local name=$1 relay=$2
	shift 2
	PLAY=("$LAUNCHER" play --wintun "$WINTUN" --relay "ws://$relay:7710/" --room tavern --name "$name"
		--log "$SCRATCH/$name.log" "$@")
}

say "alice and bob join the room"
play alice 172.31.77.1 --trace 1
start_in "$alice_ns" "$SCRATCH/alice.out" "${PLAY[@]}"
alice_pid=$STARTED
wait_for_line "$SCRATCH/alice.log" "^bridging; open the game's LAN screen"
play bob 172.31.77.5 --trace 1
start_in "$bob_ns" "$SCRATCH/bob.out" "${PLAY[@]}"
bob_pid=$STARTED
wait_for_line "$SCRATCH/bob.log" "^bridging; open the game's LAN screen"
wait_for_line "$SCRATCH/alice.log" "^bob is in the room"

for name in alice bob; do
	log="$SCRATCH/$name.log"
	expect_line "$log" "connecting to relay ws://172.31.77.$([[ $name == alice ]] && echo 1 || echo 5):7710/"
	expect_line "$log" "answering the game's connectivity check locally"
	expect_no_match "$log" "^forwarded "
done
expect_line "$SCRATCH/alice.log" "joined room 'tavern' as peer 0, virtual address 10.77.0.2"
expect_line "$SCRATCH/bob.log" "joined room 'tavern' as peer 1, virtual address 10.77.0.3"
expect_line "$SCRATCH/alice.log" "bob is in the room (peer 1, 10.77.0.3)"
expect_line "$SCRATCH/bob.log" "alice is in the room (peer 0, 10.77.0.2)"
expect_before "$SCRATCH/alice.log" "loading $WINTUN" "adapter 'Corvessa' up at 10.77.0.2 (index $(ip -n "$alice_ns" -o link show Corvessa | cut -d: -f1))"

say "broadcasts on 6112 reach the other player from the sender's virtual address, and the reply comes back"
for broadcast in 10.77.0.255 255.255.255.255; do
	# A file of its own each time: the wait below could otherwise be met by
	# the last server's "listening on" before the new one has even started,
	# and the broadcast would reach a port nobody listens on yet.
	serve_out="$SCRATCH/bob-serve-$broadcast.out"
	start_in "$bob_ns" "$serve_out" python3 "$LAN_PEER" serve --port 6112 --count 1 --seconds 8 --reply
	serve_pid=$STARTED
	wait_for_line "$serve_out" "^listening on"
	na python3 "$LAN_PEER" send --bind 10.77.0.2 --bind-port 6112 --to "$broadcast" --port 6112 \
		--text "hello-$broadcast" --expect-reply 5 >"$SCRATCH/alice-send.out"
	wait_exit "$serve_pid" 10
	expect_line "$serve_out" "got 10.77.0.2:6112 -> :6112 len $((${#broadcast} + 6)) hello-$broadcast"
	expect_line "$SCRATCH/alice-send.out" "reply 10.77.0.3:6112 re:hello-$broadcast"
done
expect_line "$SCRATCH/alice.log" "game -> relay   peer 65535 6112->6112 len 17 | 68 65 6C 6C 6F 2D 31 30 2E 37 37 2E 30 2E 32 35"
expect_line "$SCRATCH/bob.log" "relay -> game   peer 0 6112->6112 len 17 | 68 65 6C 6C 6F 2D 31 30 2E 37 37 2E 30 2E 32 35"
expect_line "$SCRATCH/bob.log" "game -> relay   peer 0 6112->6112 len 20 | 72 65 3A 68 65 6C 6C 6F 2D 31 30 2E 37 37 2E 30"

say "a game socket bound to the any-address broadcasts to 255.255.255.255 through the adapter, not a0's default route"
start_in "$bob_ns" "$SCRATCH/bob-any.out" python3 "$LAN_PEER" serve --port 6112 --count 1 --seconds 8
serve_pid=$STARTED
wait_for_line "$SCRATCH/bob-any.out" "^listening on"
na python3 "$LAN_PEER" send --bind 0.0.0.0 --bind-port 6112 --to 255.255.255.255 --port 6112 --text any-address >/dev/null
wait_exit "$serve_pid" 10
expect_line "$SCRATCH/bob-any.out" "got 10.77.0.2:6112 -> :6112 len 11 any-address"

say "a 432-byte announcement to 10247 arrives with the sender's virtual address at offset 412"
start_in "$bob_ns" "$SCRATCH/bob-announce.out" python3 "$LAN_PEER" serve --port 10247 --count 1 --seconds 8
serve_pid=$STARTED
wait_for_line "$SCRATCH/bob-announce.out" "^listening on"
na python3 "$LAN_PEER" send --bind 10.77.0.2 --to 10.77.0.255 --port 10247 --size 432 --lan-address 192.168.1.50 >/dev/null
wait_exit "$serve_pid" 10
expect_match "$SCRATCH/bob-announce.out" '^got 10\.77\.0\.2:[0-9]+ -> :10247 len 432 announcement host 10\.77\.0\.2$'

say "TCP and other UDP ports are not bridged"
start_in "$alice_ns" "$SCRATCH/alice-tcp.out" python3 "$LAN_PEER" tcp-listen --port 6112 --seconds 4
tcp_pid=$STARTED
start_in "$alice_ns" "$SCRATCH/alice-7000.out" python3 "$LAN_PEER" serve --port 7000 --seconds 4
udp_pid=$STARTED
wait_for_line "$SCRATCH/alice-tcp.out" "^listening on"
wait_for_line "$SCRATCH/alice-7000.out" "^listening on"
nb python3 "$LAN_PEER" tcp-connect --to 10.77.0.2 --port 6112 --seconds 2 >"$SCRATCH/bob-tcp.out"
nb python3 "$LAN_PEER" send --bind-port 7001 --to 10.77.0.2 --port 7000 --text stray >/dev/null
wait_exit "$tcp_pid" 10
wait_exit "$udp_pid" 10
expect_line "$SCRATCH/bob-tcp.out" "tcp no answer"
expect_line "$SCRATCH/alice-tcp.out" "no tcp connection"
expect_no_match "$SCRATCH/alice-7000.out" "^got "

say "the connectivity check at $CHECK_ADDRESS is answered inside the launcher"
na curl -sS -i --max-time 5 "http://$CHECK_ADDRESS/" | tr -d '\r' >"$SCRATCH/curl.out"
expect_line "$SCRATCH/curl.out" "HTTP/1.1 200 OK"
expect_line "$SCRATCH/curl.out" "Content-Length: 0"
expect_line "$SCRATCH/alice.log" "connectivity check: answered"

say "a third player joins and leaves; Ctrl+C ends a session with status 0"
play carol 172.31.77.9
start_in "$carol_ns" "$SCRATCH/carol.out" "${PLAY[@]}"
carol_pid=$STARTED
wait_for_line "$SCRATCH/carol.log" "^bridging; open the game's LAN screen"
for name in alice bob; do wait_for_line "$SCRATCH/$name.log" "^carol is in the room \(peer 2, 10\.77\.0\.4\)$"; done
kill -INT "$carol_pid"
wait_exit "$carol_pid" 10
((EXIT_STATUS == 0)) || die "carol's launcher ended with status $EXIT_STATUS after Ctrl+C"
expect_last_line "$SCRATCH/carol.log" "stopped; removing adapter"
expect_no_adapter "$carol_ns"
for name in alice bob; do wait_for_line "$SCRATCH/$name.log" "^peer 2 left$"; done

say "a game that exits ends its session"
cat >"$SCRATCH/tessaryn" <<'EOF'
#!/bin/sh
pwd > started-in
sleep 1
EOF
chmod +x "$SCRATCH/tessaryn"
play carol 172.31.77.9 --game "$SCRATCH/tessaryn"
start_in "$carol_ns" "$SCRATCH/carol-game.out" "${PLAY[@]}"
game_pid=$STARTED
wait_exit "$game_pid" 20
((EXIT_STATUS == 0)) || die "the session with a game ended with status $EXIT_STATUS"
expect_before "$SCRATCH/carol.log" "started Tessaryn; open its LAN screen. The launcher stops when the game closes" "Tessaryn closed"
expect_last_line "$SCRATCH/carol.log" "stopped; removing adapter"
[[ $(cat "$SCRATCH/started-in") == "$SCRATCH" ]] || die "the game started in $(cat "$SCRATCH/started-in"), not in its own folder"
expect_no_adapter "$carol_ns"

say "killing the relay ends both sessions"
kill -KILL "$relay_pid"
for name in alice bob; do
	pid_var="${name}_pid"
	wait_exit "${!pid_var}" 15
	((EXIT_STATUS == 1)) || die "$name's launcher ended with status $EXIT_STATUS"
	expect_before "$SCRATCH/$name.log" "stopped; removing adapter" "FAILED: relay closed the connection"
	expect_last_line "$SCRATCH/$name.log" "FAILED: relay closed the connection"
	grep -Fxq "corvessa-launcher failed: relay closed the connection" "$SCRATCH/$name.out" ||
		die "$name's standard error lacks the failure line"
done
expect_no_adapter "$alice_ns"
expect_no_adapter "$bob_ns"

say "passed"
