#!/usr/bin/env bash
# Builds the release package for players:
#   build/dist/corvessa-launcher-<version>-win64.zip
# holding corvessa-launcher.exe, launcher.ini with the relay line, and
# README.txt. wintun.dll is not ours to ship; the read-me says where the
# player gets it.
#
# Usage: scripts/package-windows.sh [output folder]   (default: build/dist)
# Environment:
#   CORVESSA_RELAY_URL   the relay the players use (wss://relay.example.org/),
#                        written as launcher.ini's relay= line; checked with
#                        the launcher's own parser first
#   CORVESSA_NO_RELAY=1  instead: a zip without a relay line, which the
#                        players fill in themselves (the read-me says how)
#   the shipped build settings (README, "Build settings"):
#     CORVESSA_CHECK_ADDRESS (required: the game's real one)
#     CORVESSA_DIGEST_RETAIL100, CORVESSA_DIGEST_FINAL25   digests of the game
#     CORVESSA_CHECK_ISN, CORVESSA_HELP_ORIGIN
#   CORVESSA_JOBS (default 2), CORVESSA_CACHE (OpenSSL cache)
# Every setting is checked before anything is built. The windows preset
# knows a test stand-in as the final patch; a package is never built with
# that, nor with the documentation address as the check address.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-build/dist}
jobs=${CORVESSA_JOBS:-2}
build=build/win-package

say() { echo "package-windows: $*"; }
stop() { say "$*"; exit 1; }

version=$(sed -nE 's/^project\(corvessa VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || stop "cannot read the version from CMakeLists.txt"

# ---- the settings, all checked before anything is built

relay_url=${CORVESSA_RELAY_URL:-}
no_relay=${CORVESSA_NO_RELAY:-}
if [[ -n $relay_url && -n $no_relay ]]; then
  stop "CORVESSA_RELAY_URL and CORVESSA_NO_RELAY both set: a zip has one relay line or none"
elif [[ -n $no_relay && $no_relay != 1 ]]; then
  stop "CORVESSA_NO_RELAY takes 1 (a zip without a relay line), not $no_relay"
elif [[ -z $relay_url && -z $no_relay ]]; then
  stop "CORVESSA_RELAY_URL is not set: the relay the players use goes into launcher.ini (for example CORVESSA_RELAY_URL=wss://relay.example.org/); for a zip whose players write it in themselves, set CORVESSA_NO_RELAY=1"
fi
if [[ -n $relay_url ]]; then
  # The launcher's own parser, built for this machine, judges the URL.
  tools=build/win-package-tools
  mkdir -p "$tools"
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  launcher=()
  command -v ccache >/dev/null && launcher=(ccache)
  "${launcher[@]}" "${CXX:-c++}" -std=c++20 -O1 -I src -o "$tools/check-relay-url" \
    packaging/windows/check_relay_url.cpp src/relay_link/relay_url.cpp src/common/text.cpp ||
    stop "cannot build the relay URL check (above)"
  problem=$("$tools/check-relay-url" "$relay_url" 2>&1) ||
    stop "CORVESSA_RELAY_URL $relay_url is not a relay address the launcher takes: $problem"
fi

# The game contacts one address to check its internet connection, and the
# launcher answers it; a launcher built with the documentation address
# answers nothing the game asks.
check_address=${CORVESSA_CHECK_ADDRESS:-}
[[ -n $check_address ]] ||
  stop "CORVESSA_CHECK_ADDRESS is not set: the default, 203.0.113.80, is a documentation address, not the game's; set the game's real connectivity-check address"
octet='(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])'
[[ $check_address =~ ^$octet\.$octet\.$octet\.$octet$ ]] ||
  stop "CORVESSA_CHECK_ADDRESS must be an IPv4 address in dotted-decimal form: $check_address"
case $check_address in
  192.0.2.* | 198.51.100.* | 203.0.113.*)
    stop "CORVESSA_CHECK_ADDRESS $check_address is a documentation address (RFC 5737), never the game's; set the game's real connectivity-check address" ;;
esac

test_digest=$(sha256sum tests/windows/game/tessaryn-2.5.exe | cut -d' ' -f1)
settings=(-DCORVESSA_TESTS=OFF
  "-DCORVESSA_DIGEST_RETAIL100=${CORVESSA_DIGEST_RETAIL100:-}"
  "-DCORVESSA_DIGEST_FINAL25=${CORVESSA_DIGEST_FINAL25:-}")
for digest in "${CORVESSA_DIGEST_RETAIL100:-}" "${CORVESSA_DIGEST_FINAL25:-}"; do
  if [[ -n $digest && ! $digest =~ ^[0-9a-f]{64}$ ]]; then
    stop "a game digest must be 64 lowercase hexadecimal digits: $digest"
  fi
  [[ $digest != "$test_digest" ]] || stop "that digest is the tests' stand-in game, not Tessaryn"
done
for name in CORVESSA_CHECK_ADDRESS CORVESSA_CHECK_ISN CORVESSA_HELP_ORIGIN; do
  [[ -z ${!name:-} ]] || settings+=("-D$name=${!name}")
done
if [[ -z ${CORVESSA_DIGEST_FINAL25:-} ]]; then
  say "warning: CORVESSA_DIGEST_FINAL25 is not set; this launcher calls every copy of the game \"unknown version\""
fi

# ---- the build

bash scripts/build-openssl-mingw.sh

say "configuring $build (release, no tests)"
cmake --preset windows -B "$build" "${settings[@]}" >/dev/null
say "building corvessa-launcher.exe"
cmake --build "$build" --target corvessa-launcher -j"$jobs"

exe="$build/src/corvessa-launcher.exe"
cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DEXE="$exe" -P tests/windows/check_imports.cmake ||
  { say "the import-table check of the exe failed (above)"; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
name=corvessa-launcher-$version-win64
mkdir "$stage/$name"
x86_64-w64-mingw32-strip -o "$stage/$name/corvessa-launcher.exe" "$exe"
# launcher.ini and the read-me, each from its template with the line @RELAY@
# replaced by the part for a zip with a relay or without one, @URL@ in it by
# the relay's URL. Lines end in CR LF: Notepad on older Windows shows bare
# line feeds as one long line.
if [[ -n $relay_url ]]; then part=given; else part=missing; fi
render() {  # render <template> <part>
  local line part_line
  while IFS= read -r line; do
    if [[ $line == @RELAY@ ]]; then
      while IFS= read -r part_line; do
        printf '%s\r\n' "${part_line//@URL@/"$relay_url"}"
      done <"$2"
    else
      printf '%s\r\n' "$line"
    fi
  done <"$1"
}
render packaging/windows/launcher.ini "packaging/windows/relay/launcher-$part.txt" >"$stage/$name/launcher.ini"
render packaging/windows/README.txt "packaging/windows/relay/readme-$part.txt" >"$stage/$name/README.txt"

mkdir -p "$out"
zip_path=$(cd "$out" && pwd)/$name.zip
rm -f "$zip_path"
(cd "$stage" && zip -q -X -r "$zip_path" "$name")
if [[ -n $relay_url ]]; then
  say "wrote ${zip_path#"$root"/} for the relay $relay_url"
else
  say "wrote ${zip_path#"$root"/} without a relay line (CORVESSA_NO_RELAY=1)"
fi
unzip -l "$zip_path"
