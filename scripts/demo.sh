#!/usr/bin/env bash
# Two players meet through a relay, each on a machine of their own:
#
#      ┌────────────────────── relay ──────────────────────┐
#      │ corvessa-relay on 0.0.0.0:7710                     │
#      │   ra 172.31.78.1/30           rb 172.31.78.5/30    │
#      └─────────┬──────────────────────────────┬──────────┘
#                │ veth                         │ veth
#      ┌─────────┴────────────┐      ┌──────────┴───────────┐
#      │ a0 172.31.78.2/30    │      │ b0 172.31.78.6/30    │
#      │ corvessa-launcher    │      │ corvessa-launcher    │
#      │ Corvessa 10.77.0.2   │      │ Corvessa 10.77.0.3   │
#      │ "game": hosts a match│      │ "game": joins it     │
#      └──────── ada ─────────┘      └──────── bao ─────────┘
#
# The "machines" are network namespaces made here and removed at the end; the
# games are a small program that speaks like Tessaryn on the LAN: the host
# announces its match to port 10247 and answers joins on 6112, the other
# player hears the announcement, joins at the address inside it and gets the
# answer. Then both do the game's connectivity check.
#
# Run as root on Debian 12: scripts/demo.sh [build folder, default
# build/release]. Exits 0 only when the match was found and joined both ways.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath -m "${1:-$ROOT/build/release}")

if [[ $(id -u) -ne 0 ]]; then
	echo "demo: run me as root (network namespaces and the virtual adapter need it)" >&2
	exit 1
fi

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "installing what is missing (Debian packages only)"
"$ROOT/scripts/install-deps.sh"

step "building corvessa-relay, corvessa-launcher and the adapter stand-in (release)"
(cd "$ROOT" && cmake --preset release -B "$BUILD" >/dev/null)
cmake --build "$BUILD" --target corvessa-relay corvessa-launcher corvessa-wintun-standin -j"$(nproc)"
export RELAY="$BUILD/src/relay_server/corvessa-relay"
export LAUNCHER="$BUILD/src/corvessa-launcher"
export WINTUN="$BUILD/standins/wintun/libwintun.so"
CHECK_ADDRESS=$(sed -n 's/^CORVESSA_CHECK_ADDRESS:STRING=//p' "$BUILD/CMakeCache.txt")

# The end-to-end tests' namespace library: namespaces of our own without
# IPv6, background processes that are always reaped, and a cleanup that
# checks nothing is left behind.
# shellcheck source=../tests/e2e/netns_lib.sh
source "$ROOT/tests/e2e/netns_lib.sh"
WORK=$SCRATCH
RELAY_NS="$TAG-relay" ADA_NS="$TAG-ada" BAO_NS="$TAG-bao"

step "three machines: the relay, ada and bao"
for ns in "$RELAY_NS" "$ADA_NS" "$BAO_NS"; do make_namespace "$ns"; done
link_namespaces "$RELAY_NS" ra 172.31.78.1/30 "$ADA_NS" a0 172.31.78.2/30
link_namespaces "$RELAY_NS" rb 172.31.78.5/30 "$BAO_NS" b0 172.31.78.6/30

step "the relay, then both launchers in the room 'demo'"
start_in "$RELAY_NS" "$WORK/relay.out" "$RELAY" --listen 0.0.0.0:7710
wait_for_line "$WORK/relay.out" . 10
start_player "$ADA_NS" "$WORK/ada" "$LAUNCHER" ws://172.31.78.1:7710/ demo ada
start_player "$BAO_NS" "$WORK/bao" "$LAUNCHER" ws://172.31.78.5:7710/ demo bao
ADA_ADDRESS=$(sed -n "s/^joined room 'demo' as peer [0-9]*, virtual address //p" "$WORK/ada.log")
BAO_ADDRESS=$(sed -n "s/^joined room 'demo' as peer [0-9]*, virtual address //p" "$WORK/bao.log")

step "ada hosts a match, bao looks for it and joins"
start_in "$ADA_NS" "$WORK/ada-game.out" python3 "$LAN_PEER" host --bind "$ADA_ADDRESS" \
	--match "Skirmish at the Ford" --lan-address 192.168.1.50 --seconds 20
host_pid=$STARTED
joined=0
in_ns "$BAO_NS" python3 "$LAN_PEER" join --bind "$BAO_ADDRESS" --player bao --seconds 15 >"$WORK/bao-game.out" ||
	joined=1
hosted=0
wait "$host_pid" || hosted=$?

step "the game's connectivity check, answered by each launcher"
checks=()
for who in ada bao; do
	ns_var="${who^^}_NS"
	answer=$(in_ns "${!ns_var}" curl -s -i --max-time 5 "http://$CHECK_ADDRESS/" | head -n1 | tr -d '\r' || true)
	checks+=("$who got '${answer:-no answer}'")
done

step "what each side saw"
echo "ada's game (host at $ADA_ADDRESS):"
sed 's/^host: /  /' "$WORK/ada-game.out"
echo "bao's game (at $BAO_ADDRESS):"
sed 's/^join: /  /' "$WORK/bao-game.out"
echo "ada's launcher: $(grep -m1 'is in the room' "$WORK/ada.log")"
echo "bao's launcher: $(grep -m1 'is in the room' "$WORK/bao.log")"
echo "connectivity check at $CHECK_ADDRESS: ${checks[0]}, ${checks[1]}"

found=0
grep -q "hosted at $ADA_ADDRESS" "$WORK/bao-game.out" || found=1
if ((found == 0 && joined == 0 && hosted == 0)); then
	printf '\n\033[32mdemo: bao found ada'"'"'s match through the relay and joined it; ada welcomed bao.\033[0m\n'
	exit 0
fi
printf '\n\033[31mdemo: the match was not found and joined both ways.\033[0m\n'
exit 1
