#!/usr/bin/env bash
# The bridge benchmark measures the path, not the relay's per-member
# budgets: for every per-member budget the relay's usage names, the option
# it starts the relay with must be the largest the relay takes (one more is
# refused), and the relay must serve with them. Taking the list from the
# relay means a budget added later cannot be forgotten by the benchmark.
#
# Usage: tests/relay_server/check_bench_budgets.sh <corvessa-relay>
set -euo pipefail
relay=$1
bench=$(dirname "$0")/../../bench/play/bridge_bench.sh
fail() { echo "check_bench_budgets: FAIL: $*"; exit 1; }

read -r -a budgets < <(bash "$bench" - relay-budgets)
mapfile -t options < <("$relay" --help 2>&1 | grep -o -- '--member-[a-z-]*-per-second' | sort -u)
((${#options[@]} > 0)) || fail "the relay's usage names no per-member budget: $("$relay" --help 2>&1)"
for option in "${options[@]}"; do
  value=""
  for ((i = 0; i + 1 < ${#budgets[@]}; i += 2)); do [[ ${budgets[i]} == "$option" ]] && value=${budgets[i + 1]}; done
  [[ -n $value ]] || fail "the benchmark starts the relay without $option: ${budgets[*]}"
  more=$((value + 1))
  refused=$("$relay" "$option" "$more" 2>&1) && fail "the relay takes $option $more: $value is not its maximum"
  [[ $refused == "corvessa-relay failed: bad value for $option: $more" ]] || fail "$option $more: $refused"
done

out=$(mktemp)
trap 'kill "$running" 2>/dev/null || true; rm -f "$out"' EXIT
"$relay" --listen 127.0.0.1:0 "${budgets[@]}" >"$out" 2>&1 &
running=$!
for _ in $(seq 100); do grep -q '^listening on ' "$out" && break; sleep 0.1; done
grep -q '^listening on ws://127.0.0.1:' "$out" || fail "the relay did not start with ${budgets[*]}: $(cat "$out")"
echo "check_bench_budgets: the bridge benchmark lifts every per-member budget (${options[*]}) to its maximum: ${budgets[*]}"
