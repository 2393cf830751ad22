#!/usr/bin/env bash
# A relay that stops answering, and one that never answers a join, each
# player in a network namespace of this test:
#
#      ┌──────────────────────────── relay ─────────────────────────────┐
#      │ corvessa-relay on 0.0.0.0:7710 (stopped with SIGSTOP mid-game)   │
#      │ fake_relay.py --no-upgrade on 172.31.78.9:7711                   │
#      │  ra 172.31.78.1/30     rb 172.31.78.5/30     rc 172.31.78.9/30   │
#      └──────┬──────────────────────┬──────────────────────┬─────────────┘
#             │ veth                 │ veth                 │ veth
#      ┌──────┴───────────┐  ┌───────┴──────────┐  ┌────────┴─────────────┐
#      │ a0 172.31.78.2/30│  │ b0 172.31.78.6/30│  │ c0 172.31.78.10/30    │
#      │ alice, bridging  │  │ bob, bridging    │  │ the players' launcher │
#      │ Corvessa 10.77.0.2│ │ Corvessa 10.77.0.3│ │ joining, never answered│
#      └───── alice ──────┘  └────── bob ───────┘  └────── carol ─────────┘
#
# Alice and bob run the tests' launcher, whose relay link gives up after
# 2.5 s of silence (pings every 0.5 s, joins within 3 s): the players' 60 s
# would make this test minutes long. Carol runs the launcher players get, and
# waits out its 15 s join deadline meanwhile.
source "$(dirname "$0")/netns_lib.sh"
: "${RELAY:?path of corvessa-relay}" "${SHORT_DEADLINES_LAUNCHER:?path of the launcher with short deadlines}"

relay_ns="$TAG-relay" alice_ns="$TAG-alice" bob_ns="$TAG-bob" carol_ns="$TAG-carol"
FAKE_RELAY="$(dirname "$0")/fake_relay.py"

for ns in "$relay_ns" "$alice_ns" "$bob_ns" "$carol_ns"; do make_namespace "$ns"; done
link_namespaces "$relay_ns" ra 172.31.78.1/30 "$alice_ns" a0 172.31.78.2/30
link_namespaces "$relay_ns" rb 172.31.78.5/30 "$bob_ns" b0 172.31.78.6/30
link_namespaces "$relay_ns" rc 172.31.78.9/30 "$carol_ns" c0 172.31.78.10/30

start_in "$relay_ns" "$SCRATCH/relay.out" "$RELAY" --listen 0.0.0.0:7710 --log "$SCRATCH/relay.log"
relay_pid=$STARTED
start_in "$relay_ns" "$SCRATCH/mute.out" python3 "$FAKE_RELAY" --listen 172.31.78.9 --port 7711 --no-upgrade
mute_pid=$STARTED
wait_for_line "$SCRATCH/relay.log" . 10
wait_for_line "$SCRATCH/mute.out" "^listening on" 10

say "the players' launcher gives a join that gets no answer 15 s (waited out beside the rest)"
start_in "$carol_ns" "$SCRATCH/carol.out" "$LAUNCHER" play --wintun "$WINTUN" --relay ws://172.31.78.9:7711/ \
	--room tavern --name carol --log "$SCRATCH/carol.log"
carol_pid=$STARTED
carol_started=$(date +%s%3N)
wait_for_line "$SCRATCH/mute.out" "^holding the upgrade" 10

say "alice and bob join and bridge"
start_player "$alice_ns" "$SCRATCH/alice" "$SHORT_DEADLINES_LAUNCHER" ws://172.31.78.1:7710/ tavern alice
alice_pid=$STARTED
start_player "$bob_ns" "$SCRATCH/bob" "$SHORT_DEADLINES_LAUNCHER" ws://172.31.78.5:7710/ tavern bob
bob_pid=$STARTED
wait_for_line "$SCRATCH/alice.log" "^bob is in the room"

say "the report gives the relay's round trip after its count"
for name in alice bob; do
	log="$SCRATCH/$name.log"
	wait_for_line "$log" "^relay round trip" 25
	# Every round trip line has that form and comes right after a count.
	awk '/^relay round trip/ && (!/^relay round trip [0-9]+ ms$/ ||
		previous !~ /^forwarded [0-9]+ packets to the relay, [0-9]+ from it$/) { bad = 1 }
		{ previous = $0 } END { exit bad }' "$log" || { cat "$log" >&2; die "$name: a round trip line out of form or place"; }
done

say "carol's join ended at its deadline, with no adapter made"
wait_exit "$carol_pid" 20
carol_took=$(($(date +%s%3N) - carol_started))
((EXIT_STATUS == 1)) || die "carol's launcher ended with status $EXIT_STATUS"
# The clock starts a moment after the launcher did.
((carol_took >= 14900 && carol_took <= 20000)) || die "carol's join ended after ${carol_took} ms, not 15 s"
expect_line "$SCRATCH/carol.log" "connecting to relay ws://172.31.78.9:7711/"
expect_last_line "$SCRATCH/carol.log" "FAILED: relay did not answer within 15 s"
grep -Fxq "corvessa-launcher failed: relay did not answer within 15 s" "$SCRATCH/carol.out" ||
	die "carol's standard error lacks the failure line"
expect_no_match "$SCRATCH/carol.log" "^(joined|loading)"
wait_exit "$mute_pid" 10
expect_line "$SCRATCH/mute.out" "the client went"

# silent_round SILENCE [SUFFIX]: the relay has just stopped (SIGSTOP) under
# alice and bob (their files name-SUFFIX, or name), whose link gives up
# after SILENCE seconds (rounded up): both sessions end, adapters removed.
# Leaves the relay stopped.
silent_round() {
	local silence=$1 suffix=${2:+-$2} name pid_var log
	for name in alice bob; do
		pid_var="${name}_pid"
		# Past the silence, the teardown's grace (5 s) and a loaded machine.
		wait_exit "${!pid_var}" $((silence + 20))
		((EXIT_STATUS == 1)) || die "$name's launcher ended with status $EXIT_STATUS"
		log="$SCRATCH/$name$suffix.log"
		expect_before "$log" "stopped; removing adapter" "FAILED: relay stopped answering"
		expect_last_line "$log" "FAILED: relay stopped answering"
		grep -Fxq "corvessa-launcher failed: relay stopped answering" "$SCRATCH/$name$suffix.out" ||
			die "$name's standard error lacks the failure line"
	done
	((SECONDS - stopped_at >= silence - 1)) || die "the sessions ended before the relay had been silent for long"
	expect_no_adapter "$alice_ns"
	expect_no_adapter "$bob_ns"
}

# fresh_round LAUNCHER N: the stopped relay goes on (SIGCONT) and lets go
# of the sessions that left it; alice and bob join it again with LAUNCHER
# (their files alice-N, bob-N) and bridge.
fresh_round() {
	local launcher=$1 n=$2
	kill -CONT "$relay_pid"
	start_player "$alice_ns" "$SCRATCH/alice-$n" "$launcher" ws://172.31.78.1:7710/ tavern alice
	alice_pid=$STARTED
	start_player "$bob_ns" "$SCRATCH/bob-$n" "$launcher" ws://172.31.78.5:7710/ tavern bob
	bob_pid=$STARTED
	wait_for_line "$SCRATCH/alice-$n.log" "^bob is in the room"
}

say "the relay stops (SIGSTOP): both sessions end, adapters removed"
kill -STOP "$relay_pid"
stopped_at=$SECONDS
# A join against the stopped relay: the kernel takes the connection, nobody answers.
start_in "$carol_ns" "$SCRATCH/late.out" "$SHORT_DEADLINES_LAUNCHER" play --wintun "$WINTUN" \
	--relay ws://172.31.78.9:7710/ --room tavern --name late --log "$SCRATCH/late.log"
late_pid=$STARTED
silent_round 3
wait_exit "$late_pid" 15
((EXIT_STATUS == 1)) || die "the late join ended with status $EXIT_STATUS"
expect_last_line "$SCRATCH/late.log" "FAILED: relay did not answer within 3 s"

# Every player's session must end, not most: an end that hangs only now and
# then shows in rounds. SILENT_RELAY_ROUNDS sets how many more (default 4);
# SILENT_RELAY_REAL=1 plays them with the players' launcher and its real
# deadlines (a minute of silence each), for a run by hand.
rounds=${SILENT_RELAY_ROUNDS:-4}
round_launcher=$SHORT_DEADLINES_LAUNCHER round_silence=3
if [ "${SILENT_RELAY_REAL:-0}" = 1 ]; then round_launcher=$LAUNCHER round_silence=60; fi
for ((round = 1; round <= rounds; round++)); do
	say "round $round of $rounds: the relay stops under alice and bob again"
	fresh_round "$round_launcher" "$round"
	kill -STOP "$relay_pid"
	stopped_at=$SECONDS
	silent_round "$round_silence" "$round"
done

say "passed"
