#!/usr/bin/env bash
# wss to a relay whose certificate comes from an authority only Windows'
# certificate store knows: an antivirus's TLS inspection, a company's own
# authority, a root Windows Update added after the release. The launcher
# trusts the store's roots beside its built-in ones, so:
#   - in a Wine prefix whose store lacks the authority, `play` is refused
#     at the TLS handshake with the certificate failure, before any join;
#   - once the authority is in that prefix's ROOT store, the same `play`
#     joins the room (and then stops at the Wintun DLL, which is not there).
# The authority and the relay's certificate are made here, a moment before,
# so neither is among the built-in roots. The relay is the Linux build, on
# loopback. The prefix is the test's own, a copy of the build's, removed
# afterwards with everything else the test made.
#
# Usage: store_root_relay_test.sh <wine-run.sh> <build's prefix> <add_root.exe> <corvessa-launcher.exe> <corvessa-relay>
set -euo pipefail
wine_run=$1 build_prefix=$2 add_root=$3 launcher=$4 relay=$5
fail() { echo "store_root_relay_test: FAIL: $*"; exit 1; }
[[ -x $relay ]] || fail "no Linux relay at $relay: build it with cmake --preset relay-package && cmake --build build/relay-package --target corvessa-relay (scripts/test-windows.sh does)"

# shellcheck source=tests/windows/relay_lib.sh
source "$(dirname "$0")/relay_lib.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvessa-store-root.XXXXXX")
prefix=$scratch/prefix
cleanup() {
  stop_relay
  if [[ -d $prefix ]]; then WINEPREFIX=$prefix wineserver --kill 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Wine shows the machine's files as drive Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# ---- the test's prefix: the build's, already initialised, copied. Other
# tests put files into it and take them away again while this runs (scratch
# folders under the users' folders, a tool in the system folder for a
# moment): a file gone before tar read it is no failure of the copy (tar's
# status 1), and of the users' folders only those a fresh prefix has are
# made again, empty.
[[ -f $build_prefix/.corvessa-sandboxed ]] || "$wine_run" "$build_prefix" cmd.exe /c exit 0
mkdir -p "$prefix"
{ tar -C "$build_prefix" --exclude=./drive_c/users --exclude=./wineserver --ignore-failed-read \
    --warning=no-file-removed --warning=no-file-changed --warning=no-file-shrank -cf - . || [[ $? -eq 1 ]]; } |
  tar -C "$prefix" -xf - || fail "could not copy the build's Wine prefix"
(cd "$build_prefix/drive_c" && find users -maxdepth 3 -type d 2>/dev/null) | while IFS= read -r folder; do
  mkdir -p "$prefix/drive_c/$folder"
done

# ---- an authority of the test's own, and the relay's certificate from it
# for the address the launcher connects to.
(
  cd "$scratch"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Corvessa test authority" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout authority.key -out authority.pem 2>/dev/null
  openssl x509 -in authority.pem -outform DER -out authority.cer
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout relay.key -out relay.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >relay.ext
  openssl x509 -req -in relay.csr -CA authority.pem -CAkey authority.key -CAcreateserial -days 2 \
    -extfile relay.ext -out relay.pem 2>/dev/null
) || fail "openssl could not make the certificates"

# ---- the relay
start_relay "$relay" "$scratch/relay" --tls-cert "$scratch/relay.pem" --tls-key "$scratch/relay.key"

# `play` as the player's console starts it; sets $status, and the output in
# $scratch/<label>.out, .err and .log.
play() {  # play <label>
  status=0
  "$wine_run" "$prefix" "$launcher" play --wintun "$(windows_path "$scratch/no-wintun.dll")" \
    --relay "wss://127.0.0.1:$relay_port/" --room store-root --name "$1" --log "$(windows_path "$scratch/$1.log")" \
    </dev/null >"$scratch/$1.out" 2>"$scratch/$1.err" || status=$?
}
failure_line() { tr -d '\r' <"$scratch/$1.err"; }

# Without the authority in the store: refused at the handshake.
play without
[[ $status -eq 1 ]] || fail "play without the authority in the store ended with $status"
[[ $(failure_line without) == "corvessa-launcher failed: TLS error: certificate verify failed: unable to get local issuer certificate" ]] ||
  fail "play without the authority in the store: $(failure_line without)"
if grep -q 'joined room' "$scratch/without.log"; then fail "joined the room without the authority in the store"; fi

# The authority into the prefix's ROOT store, as Windows keeps it.
"$wine_run" "$prefix" "$add_root" "$(windows_path "$scratch/authority.cer")" ||
  fail "add_root could not put the authority into the prefix's store"

# With it: the same relay, the same certificate, now trusted.
play with
grep -q "^joined room 'store-root' as peer [0-9]*, virtual address 10\.77\.0\.[0-9]*$" "$scratch/with.log" ||
  fail "play with the authority in the store did not join: $(failure_line with)"$'\n'"$(cat "$scratch/with.log")"
[[ $status -eq 1 && $(failure_line with) == "corvessa-launcher failed: LoadLibraryExW failed" ]] ||
  fail "play with the authority in the store, after the join: status $status, $(failure_line with)"

echo "store_root_relay_test: refused without the authority in the prefix's store, joined with it"
