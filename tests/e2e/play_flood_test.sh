#!/usr/bin/env bash
# A flood of game datagrams, far faster than the far side takes them, must not
# make either launcher's memory grow with it, and must not end a session:
#
#      ┌──────────────────── relay ────────────────────┐
#      │ corvessa-relay on 0.0.0.0:7710                 │
#      │  ra 172.31.77.1/30          rb 172.31.77.5/30  │
#      └──────┬─────────────────────────────┬──────────┘
#             │ veth                        │ veth
#      ┌──────┴────────────┐       ┌────────┴───────────┐
#      │ a0 172.31.77.2/30 │       │ b0 172.31.77.6/30  │
#      │ launcher "alice"  │       │ launcher "bob"     │
#      │ floods 10.77.0.3  │ ────▶ │ nobody reads 6112  │
#      └───── alice ───────┘       └─────── bob ────────┘
#
# Where the back-pressure sits: alice's bridge thread blocks on the relay
# link's bounded queue (1024 messages) and stops reading her adapter, whose
# own queue then drops; the relay drops for a member whose queue is full; bob
# reads the next relay message only after injecting the last one, so what he
# cannot take waits in TCP, not in his memory.
source "$(dirname "$0")/netns_lib.sh"
: "${RELAY:?path of corvessa-relay}"

relay_ns="$TAG-relay" alice_ns="$TAG-alice" bob_ns="$TAG-bob"
for ns in "$relay_ns" "$alice_ns" "$bob_ns"; do make_namespace "$ns"; done
link_namespaces "$relay_ns" ra 172.31.77.1/30 "$alice_ns" a0 172.31.77.2/30
link_namespaces "$relay_ns" rb 172.31.77.5/30 "$bob_ns" b0 172.31.77.6/30

start_in "$relay_ns" "$SCRATCH/relay.out" "$RELAY" --listen 0.0.0.0:7710
wait_for_line "$SCRATCH/relay.out" . 10

# A small quarantine, so that AddressSanitizer's own hoard of freed memory
# does not pass for growth (no effect on a build without it).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=8"
start_player "$alice_ns" "$SCRATCH/alice" "$LAUNCHER" ws://172.31.77.1:7710/ flood alice
alice_pid=$STARTED
start_player "$bob_ns" "$SCRATCH/bob" "$LAUNCHER" ws://172.31.77.5:7710/ flood bob
bob_pid=$STARTED

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# Warm up both directions once, so the figures compare a running bridge.
in_ns "$alice_ns" python3 "$LAN_PEER" flood --bind 10.77.0.2 --to 10.77.0.3 --size 1400 --count 2000 >/dev/null
sleep 1
alice_before=$(rss_kb "$alice_pid") bob_before=$(rss_kb "$bob_pid")

say "alice sends 200000 datagrams of 1400 bytes (280 MB) as fast as her socket takes them"
start_in "$bob_ns" "$SCRATCH/bob-serve.out" python3 "$LAN_PEER" serve --port 6112 --seconds 120
serve_pid=$STARTED
wait_for_line "$SCRATCH/bob-serve.out" "^listening on"
in_ns "$alice_ns" python3 "$LAN_PEER" flood --bind 10.77.0.2 --to 10.77.0.3 --size 1400 --count 200000
# Sent after the flood on the same path, so it arrives after whatever of the
# flood got through: once it is there, both launchers are past their peak.
in_ns "$alice_ns" python3 "$LAN_PEER" send --bind 10.77.0.2 --bind-port 6112 --to 10.77.0.3 --port 6112 \
	--text after-the-flood >/dev/null
wait_for_line "$SCRATCH/bob-serve.out" "^got 10\.77\.0\.2:6112 -> :6112 len 15 after-the-flood$" 110
kill "$serve_pid"
alice_peak=$(peak_kb "$alice_pid") bob_peak=$(peak_kb "$bob_pid")
printf 'alice: %d kB before, peak %d kB; bob: %d kB before, peak %d kB; bob saw %d of the flood\n' \
	"$alice_before" "$alice_peak" "$bob_before" "$bob_peak" "$(grep -c 'len 1400' "$SCRATCH/bob-serve.out")" >&2
limit_kb=$((64 * 1024))
((alice_peak - alice_before < limit_kb)) || die "alice's launcher grew by $(((alice_peak - alice_before) / 1024)) MB"
((bob_peak - bob_before < limit_kb)) || die "bob's launcher grew by $(((bob_peak - bob_before) / 1024)) MB"
kill -0 "$alice_pid" && kill -0 "$bob_pid" || die "a session ended during the flood"
expect_no_match "$SCRATCH/alice.log" "^FAILED"
expect_no_match "$SCRATCH/bob.log" "^FAILED"

say "passed"
