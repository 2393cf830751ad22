#!/usr/bin/env bash
# Builds the players' zip with scripts/package-windows.sh and checks what a
# player unpacks:
#   - the script refuses, before building anything, a zip without a relay
#     (unless asked for one explicitly), a relay URL the launcher would not
#     take, and a launcher with the documentation address as the game's
#     connectivity check;
#   - a zip for a relay: exactly the exe, launcher.ini and README.txt in one
#     folder, CRLF lines, launcher.ini's relay= line holding the URL, an exe
#     that runs under Wine, knows nothing of the tests' stand-in game, and
#     takes that relay line in quick mode;
#   - a zip without a relay: launcher.ini's relay line commented out, a
#     read-me that says where it goes, and the launcher's text for the
#     missing line naming the zip's own launcher.ini;
#   - the read-me says the firewall rules are replaced on every start.
#
# Usage: tests/windows/check_package.sh   (from anywhere; needs what
# scripts/test-windows.sh needs)
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/package-check
rm -rf "$out"
mkdir -p "$out"
fail() { echo "check_package: FAIL: $*"; exit 1; }

relay=wss://relay.example.org/
# A stand-in for the game's real check address: outside the documentation
# ranges the script refuses (198.18.0.0/15 is for network tests).
check_address=198.18.0.80

# The package is built from the shipped settings, never the tests' digests.
package() {  # package <log> [NAME=value...]: runs scripts/package-windows.sh into $out
  local log=$1
  shift
  env -u CORVESSA_DIGEST_FINAL25 -u CORVESSA_DIGEST_RETAIL100 -u CORVESSA_RELAY_URL -u CORVESSA_NO_RELAY \
    -u CORVESSA_CHECK_ADDRESS "$@" bash scripts/package-windows.sh "$out" >"$out/$log" 2>&1
}

# ---- refusals: a clear line, and no zip
refuse() {  # refuse <expected line> [NAME=value...]
  local line=$1
  shift
  if package refused.log "$@"; then cat "$out/refused.log"; fail "packaged with $*"; fi
  [[ $(tail -n 1 "$out/refused.log") == "package-windows: $line" ]] ||
    { cat "$out/refused.log"; fail "with $*, expected: package-windows: $line"; }
  [[ -z $(find "$out" -name '*.zip') ]] || fail "a zip was left after refusing $*"
}
refuse "CORVESSA_RELAY_URL is not set: the relay the players use goes into launcher.ini (for example CORVESSA_RELAY_URL=wss://relay.example.org/); for a zip whose players write it in themselves, set CORVESSA_NO_RELAY=1" \
  CORVESSA_CHECK_ADDRESS=$check_address
refuse "CORVESSA_RELAY_URL https://relay.example.org/ is not a relay address the launcher takes: URL error: unsupported URL scheme 'https' (use ws:// or wss://)" \
  CORVESSA_RELAY_URL=https://relay.example.org/ CORVESSA_CHECK_ADDRESS=$check_address
refuse "CORVESSA_RELAY_URL and CORVESSA_NO_RELAY both set: a zip has one relay line or none" \
  CORVESSA_RELAY_URL=$relay CORVESSA_NO_RELAY=1 CORVESSA_CHECK_ADDRESS=$check_address
refuse "CORVESSA_CHECK_ADDRESS is not set: the default, 203.0.113.80, is a documentation address, not the game's; set the game's real connectivity-check address" \
  CORVESSA_RELAY_URL=$relay
refuse "CORVESSA_CHECK_ADDRESS 203.0.113.80 is a documentation address (RFC 5737), never the game's; set the game's real connectivity-check address" \
  CORVESSA_RELAY_URL=$relay CORVESSA_CHECK_ADDRESS=203.0.113.80

version=$(sed -nE 's/^project\(corvessa VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
name=corvessa-launcher-$version-win64
zip=$out/$name.zip
prefix=$(pwd)/${CORVESSA_WINDOWS_BUILD:-build/windows}/wineprefix

# Unpacks the zip into $out/<label> and checks what every zip holds; sets
# $folder.
unpack() {  # unpack <label>
  [[ -f $zip ]] || fail "no $zip"
  local listing expected
  listing=$(unzip -Z1 "$zip" | sort)
  expected=$(printf '%s\n' "$name/" "$name/README.txt" "$name/corvessa-launcher.exe" "$name/launcher.ini" | sort)
  [[ $listing == "$expected" ]] || fail "the zip holds:"$'\n'"$listing"
  mkdir -p "$out/$1"
  unzip -q "$zip" -d "$out/$1"
  folder=$out/$1/$name
  for text in launcher.ini README.txt; do
    # Every line feed is preceded by a carriage return, and the file ends with one.
    if LC_ALL=C grep -q $'[^\r]$' "$folder/$text" || LC_ALL=C grep -q $'^$' "$folder/$text"; then
      fail "$text has lines without CR LF"
    fi
    [[ $(tail -c 2 "$folder/$text" | od -An -tx1 | tr -d ' ') == 0d0a ]] || fail "$text does not end with CR LF"
    if grep -q '@RELAY@\|@URL@' "$folder/$text"; then fail "$text has a placeholder left"; fi
  done
  for topic in wintun.dll administrator firewall 'Corvessa\\logs'; do
    grep -q "$topic" "$folder/README.txt" || fail "README.txt says nothing about $topic"
  done
  # Quick mode replaces the firewall rules on every start (the preparation
  # runs each time), so the read-me must not promise "the first time only".
  grep -q 'on every start it replaces its rules' "$folder/README.txt" || fail "README.txt does not say the firewall rules are replaced on every start"
  if grep -qi 'first time only' "$folder/README.txt"; then fail "README.txt still says the first time only"; fi
}

# Quick mode, as a player starts it, with nothing on standard input: sets
# $status, and the output in $out/<label>.out and .err.
quick() {  # quick <label>
  status=0
  cmake/wine-run.sh "$prefix" "$folder/corvessa-launcher.exe" </dev/null >"$out/$1.out" 2>"$out/$1.err" || status=$?
}

# ---- a zip for a relay
package with-relay.log CORVESSA_RELAY_URL=$relay CORVESSA_CHECK_ADDRESS=$check_address ||
  { cat "$out/with-relay.log"; fail "scripts/package-windows.sh failed for $relay"; }
unpack with-relay
grep -qx $'relay=wss://relay.example.org/\r' "$folder/launcher.ini" || fail "launcher.ini has no relay=$relay line"
if grep -q $'^;relay=' "$folder/launcher.ini"; then fail "launcher.ini also has a relay line to fill in"; fi
grep -q "relay=$relay" "$folder/README.txt" || fail "README.txt does not say launcher.ini came with the relay"

test_digest=$(sha256sum tests/windows/game/tessaryn-2.5.exe | cut -d' ' -f1)
if grep -q "$test_digest" "$folder/corvessa-launcher.exe"; then
  fail "the shipped exe knows the tests' stand-in game as the final patch"
fi
if grep -q "203.0.113.80" "$folder/corvessa-launcher.exe"; then
  fail "the shipped exe still has the documentation address"
fi

# The exe runs: --help is the usage on standard error with status 2.
status=0
cmake/wine-run.sh "$prefix" "$folder/corvessa-launcher.exe" --help >"$out/help.out" 2>"$out/help.err" || status=$?
[[ $status -eq 2 ]] || fail "corvessa-launcher.exe --help ended with $status"
grep -q 'corvessa-launcher' "$out/help.err" || fail "no usage on standard error"
[[ ! -s $out/help.out ]] || fail "--help wrote to standard output"

# Quick mode takes the relay line: it goes on to ask for the room, which
# nobody types here.
quick quick-relay
[[ $status -eq 1 ]] || fail "quick mode with the relay line ended with $status"
[[ $(tr -d '\r' <"$out/quick-relay.err") == "corvessa-launcher failed: no room code given" ]] ||
  fail "quick mode with the relay line: $(cat "$out/quick-relay.err")"

# ---- a zip without a relay, asked for
rm -f "$zip"
package without-relay.log CORVESSA_NO_RELAY=1 CORVESSA_CHECK_ADDRESS=$check_address ||
  { cat "$out/without-relay.log"; fail "scripts/package-windows.sh failed with CORVESSA_NO_RELAY=1"; }
unpack without-relay
grep -q $'^;relay=\r$' "$folder/launcher.ini" || fail "launcher.ini has no commented relay line to fill in"
if grep -q $'^relay=' "$folder/launcher.ini"; then fail "launcher.ini names a relay"; fi
tr -d '\r' <"$folder/README.txt" | tr '\n' ' ' | tr -s ' ' |
  grep -q 'the launcher stops with "...\\launcher.ini has no relay= line; it should come with the launcher"' ||
  fail "README.txt does not say what the launcher says without the relay line"

# The launcher's own text for the missing line names this very file, as
# the read-me says.
quick quick-no-relay
[[ $status -eq 1 ]] || fail "quick mode without a relay line ended with $status"
failure=$(tr -d '\r' <"$out/quick-no-relay.err")
[[ $failure == 'corvessa-launcher failed: '*'\launcher.ini has no relay= line; it should come with the launcher' ]] ||
  fail "quick mode without a relay line: $failure"
# Wine shows the machine's files as drive Z:.
expected="Z:$(tr / '\\' <<<"$(pwd)/$folder")\\launcher.ini"
[[ $failure == "corvessa-launcher failed: $expected has no relay= line; it should come with the launcher" ]] ||
  fail "quick mode names another file than the zip's launcher.ini ($expected): $failure"

echo "check_package: $zip is complete, with and without a relay line"
