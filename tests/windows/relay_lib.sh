# shellcheck shell=bash
# The Linux corvessa-relay on a loopback port of the system's choosing, for
# the shell tests that take the launcher under Wine to a real relay.
# Sourced; the test defines fail <text>.
#
#   start_relay <corvessa-relay> <output> [options...]
#     starts it with --listen 127.0.0.1:0 and the options, its output in
#     <output>.out and <output>.err, and sets relay_pid and relay_port once
#     it has said where it listens
#   stop_relay
#     stops it, if one runs (also right for an EXIT trap)

relay_pid=
relay_port=

start_relay() {
  local relay=$1 output=$2
  shift 2
  "$relay" --listen 127.0.0.1:0 "$@" >"$output.out" 2>"$output.err" &
  relay_pid=$!
  relay_port=
  local _
  for _ in $(seq 100); do
    relay_port=$(sed -nE 's|^listening on wss?://127\.0\.0\.1:([0-9]+)$|\1|p' "$output.out")
    [[ -n $relay_port ]] && return 0
    kill -0 "$relay_pid" 2>/dev/null || fail "the relay ended: $(cat "$output.err")"
    sleep 0.1
  done
  fail "the relay did not say where it listens: $(cat "$output.out" "$output.err")"
}

stop_relay() {
  if [[ -n $relay_pid ]]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=
  fi
}
