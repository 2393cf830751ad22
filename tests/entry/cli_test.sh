#!/usr/bin/env bash
# Runs the built launcher the way a player's shell would and checks what the
# usage and failure paths print where, and the exit statuses.
set -u
launcher=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

check() {  # check <name> <expected status> <expected stderr file or -> <args...>
  local name=$1 want=$2 want_err=$3
  shift 3
  "$launcher" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
  local status=$?
  if [ "$status" != "$want" ]; then
    echo "FAIL $name: status $status, expected $want"; failures=$((failures + 1)); return
  fi
  if [ -s "$tmp/out" ]; then
    echo "FAIL $name: wrote to standard output:"; cat "$tmp/out"; failures=$((failures + 1)); return
  fi
  if [ "$want_err" != - ] && ! cmp -s "$want_err" "$tmp/err"; then
    echo "FAIL $name: standard error differs:"; diff "$want_err" "$tmp/err"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

cat >"$tmp/usage" <<'USAGE'
usage:
  corvessa-launcher [--room <code>] [--no-game 1] [--trace 1]
  corvessa-launcher setup --log <file> [--resolution WxH]
  corvessa-launcher remove
  corvessa-launcher play --wintun <wintun.dll> --relay <ws://host:port/ | wss://host/> --room <name> --name <player> --log <file> [--trace 1] [--game <tessaryn.exe>]
  corvessa-launcher adapter-test --wintun <wintun.dll> --announce <template.bin> --log <file> [--seconds N]
USAGE

for word in nonsense --help -h help PLAY; do
  check "usage for '$word'" 2 "$tmp/usage" "$word"
done

# Arguments that are not UTF-8 reach the commands as text, each bad byte
# replaced by U+FFFD, so no raw byte ends up in a message, a log or a file.
printf 'corvessa-launcher failed: unexpected argument a\357\277\275b\n' >"$tmp/not_utf8"
check "argument that is not UTF-8" 1 "$tmp/not_utf8" remove "$(printf 'a\377b')"

echo
[ "$failures" = 0 ] && echo "all CLI checks passed" || echo "$failures CLI check(s) failed"
exit $((failures != 0))
