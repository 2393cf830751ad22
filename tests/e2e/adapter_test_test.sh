#!/usr/bin/env bash
# adapter-test on its own, in one namespace of this test:
#
#      ┌──────────────────────────── lab ─────────────────────────────┐
#      │ corvessa-launcher adapter-test                                │
#      │   Corvessa 10.77.0.1/24  (libwintun.so on /dev/net/tun)       │
#      │   injects the announcement from the pretend host 10.77.0.2    │
#      │ lan_peer.py: counts announcements on 10247, sends to 6112     │
#      └───────────────────────────────────────────────────────────────┘
#
# Also the failures that must come before any adapter exists, and a failing
# address step through a stand-in `ip` placed first on PATH.
source "$(dirname "$0")/netns_lib.sh"

lab_ns="$TAG-lab"
nl() { in_ns "$lab_ns" "$@"; }
make_namespace "$lab_ns"

# A recorded announcement: names in UTF-16LE, the recording host's LAN
# address at offset 412, a map name that must survive the rewrite.
python3 - "$SCRATCH/template.bin" <<'EOF'
import socket, sys
record = bytearray(432)
def put(offset, size, text):
    data = text.encode("utf-16-le")[: size - 2]
    record[offset:offset + len(data)] = data
put(0, 96, "A much longer game name recorded at home")
put(102, 42, "SomebodyWithALongName")
put(144, 256, "Frozen Delta")
record[412:416] = socket.inet_aton("192.168.1.50")
open(sys.argv[1], "wb").write(record)
EOF
head -c 431 "$SCRATCH/template.bin" >"$SCRATCH/short.bin"

adapter_test() { # LOG [options...]
	local log=$1
	shift
	TEST=("$LAUNCHER" adapter-test --wintun "$WINTUN" --log "$log" "$@")
}

say "the announcement is injected every second and join attempts are marked"
start_in "$lab_ns" "$SCRATCH/count.out" python3 "$LAN_PEER" count --port 10247 --seconds 9
count_pid=$STARTED
wait_for_line "$SCRATCH/count.out" "^listening on"
adapter_test "$SCRATCH/run.log" --announce "$SCRATCH/template.bin" --seconds 6
start_in "$lab_ns" "$SCRATCH/run.out" "${TEST[@]}"
run_pid=$STARTED
wait_for_line "$SCRATCH/run.log" "^injecting the announcement every second for 6 s; open the LAN join list$"
nl python3 "$LAN_PEER" send --bind 10.77.0.1 --bind-port 6112 --to 10.77.0.2 --port 6112 --text join-me >/dev/null
nl python3 "$LAN_PEER" send --bind 10.77.0.1 --bind-port 6112 --to 10.77.0.2 --port 7000 --text not-a-join >/dev/null
wait_exit "$run_pid" 15
((EXIT_STATUS == 0)) || die "adapter-test ended with status $EXIT_STATUS"
wait_exit "$count_pid" 10
log="$SCRATCH/run.log"
expect_line "$log" "template host address 192.168.1.50, replaced with the pretend remote 10.77.0.2"
expect_line "$log" "announcing 'Relay Test Game' by 'RelayHost' on map Frozen Delta"
expect_before "$log" "loading $WINTUN" "creating adapter (first run installs the driver)"
expect_match "$log" '^t\+ +[0-9]+\.[0-9]{2}s into adapter \[JOIN\?\]: UDP 10\.77\.0\.1:6112 -> 10\.77\.0\.2:6112 len 7 \| 6A 6F 69 6E 2D 6D 65$'
expect_match "$log" '^t\+ +[0-9]+\.[0-9]{2}s into adapter: UDP 10\.77\.0\.1:6112 -> 10\.77\.0\.2:7000 len 10 \| '
expect_last_line "$log" "done; removing adapter"
expect_no_adapter "$lab_ns"
received=$(sed -n 's/^received //p' "$SCRATCH/count.out")
# Six seconds from T0, less the bring-up (a second or two under the
# sanitizers): one a second for what is left, never more than six.
((received >= 4 && received <= 6)) || die "expected 4 to 6 announcements in 6 s, counted $received"
expect_no_match "$log" "into adapter: IPv4 proto 1 "  # no port-unreachable: every one was taken
expect_line "$SCRATCH/count.out" "first from 10.77.0.2 len 432 announcement host 10.77.0.2"
expect_line "$SCRATCH/count.out" "game name Relay Test Game"

say "--seconds 0 injects nothing"
start_in "$lab_ns" "$SCRATCH/count0.out" python3 "$LAN_PEER" count --port 10247 --seconds 3
count_pid=$STARTED
wait_for_line "$SCRATCH/count0.out" "^listening on"
adapter_test "$SCRATCH/zero.log" --announce "$SCRATCH/template.bin" --seconds 0
nl "${TEST[@]}" >/dev/null
wait_exit "$count_pid" 10
expect_line "$SCRATCH/count0.out" "received 0"
expect_before "$SCRATCH/zero.log" "injecting the announcement every second for 0 s; open the LAN join list" "done; removing adapter"
[[ $(grep -A1 -F "injecting the announcement" "$SCRATCH/zero.log" | tail -n1) == "done; removing adapter" ]] ||
	die "something came between the injecting line and the end with --seconds 0"
expect_no_adapter "$lab_ns"

say "failures before any adapter exists"
adapter_test "$SCRATCH/short.log" --announce "$SCRATCH/short.bin"
status=0
nl "${TEST[@]}" >/dev/null 2>&1 || status=$?
((status == 1)) || die "a 431-byte template gave status $status"
expect_last_line "$SCRATCH/short.log" "FAILED: template is not a 432-byte announcement"
expect_no_match "$SCRATCH/short.log" "^loading "

printf 'not a library\n' >"$SCRATCH/notalib.so"
TEST=("$LAUNCHER" adapter-test --wintun "$SCRATCH/notalib.so" --log "$SCRATCH/notalib.log" --announce "$SCRATCH/template.bin")
status=0
nl "${TEST[@]}" >/dev/null 2>&1 || status=$?
((status == 1)) || die "a file that is not a library gave status $status"
expect_last_line "$SCRATCH/notalib.log" "FAILED: LoadLibraryExW failed"
expect_no_match "$SCRATCH/notalib.log" "^creating adapter"
expect_no_adapter "$lab_ns"

say "an address step that keeps failing gives up after ten attempts"
mkdir "$SCRATCH/bin"
cat >"$SCRATCH/bin/ip" <<EOF
#!/bin/sh
# Refuses addresses, like a system whose network service is wedged.
if [ "\$1" = address ] || [ "\$1" = addr ]; then
	echo attempt >> "$SCRATCH/ip-attempts"
	echo "RTNETLINK answers: Operation not permitted" >&2
	exit 2
fi
exec /usr/sbin/ip "\$@"
EOF
chmod +x "$SCRATCH/bin/ip"
adapter_test "$SCRATCH/ip.log" --announce "$SCRATCH/template.bin" --seconds 1
status=0
SECONDS=0
nl env PATH="$SCRATCH/bin:$PATH" "${TEST[@]}" >/dev/null 2>&1 || status=$?
took=$SECONDS
((status == 1)) || die "a failing address step gave status $status"
[[ $(wc -l <"$SCRATCH/ip-attempts") -eq 10 ]] || die "expected ten address attempts, saw $(wc -l <"$SCRATCH/ip-attempts")"
((took >= 5)) || die "ten attempts with their pauses took only ${took}s"
index_pattern='[0-9]+'
expect_match "$SCRATCH/ip.log" "^FAILED: netsh could not set 10\.77\.0\.1/255\.255\.255\.0 on interface $index_pattern: RTNETLINK answers: Operation not permitted$"
expect_no_match "$SCRATCH/ip.log" "^adapter 'Corvessa' up"
expect_no_adapter "$lab_ns"

say "passed"
