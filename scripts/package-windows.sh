#!/usr/bin/env bash
# Builds the release package for players:
#   build/dist/corvessa-launcher-<version>-win64.zip
# holding corvessa-launcher.exe, launcher.ini with the relay line to fill in,
# and README.txt. wintun.dll is not ours to ship; the read-me says where the
# player gets it.
#
# Usage: scripts/package-windows.sh [output folder]   (default: build/dist)
# Environment: CORVESSA_JOBS (default 2), CORVESSA_CACHE (OpenSSL cache), and
# the shipped build settings (README, "Build settings"):
#   CORVESSA_DIGEST_RETAIL100, CORVESSA_DIGEST_FINAL25   digests of the game
#   CORVESSA_CHECK_ADDRESS, CORVESSA_CHECK_ISN, CORVESSA_HELP_ORIGIN
# The windows preset knows a test stand-in as the final patch; a package is
# never built with that.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-build/dist}
jobs=${CORVESSA_JOBS:-2}
build=build/win-package

say() { echo "package-windows: $*"; }

version=$(sed -nE 's/^project\(corvessa VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { say "cannot read the version from CMakeLists.txt"; exit 1; }

bash scripts/build-openssl-mingw.sh

test_digest=$(sha256sum tests/windows/game/tessaryn-2.5.exe | cut -d' ' -f1)
settings=(-DCORVESSA_TESTS=OFF
  "-DCORVESSA_DIGEST_RETAIL100=${CORVESSA_DIGEST_RETAIL100:-}"
  "-DCORVESSA_DIGEST_FINAL25=${CORVESSA_DIGEST_FINAL25:-}")
for digest in "${CORVESSA_DIGEST_RETAIL100:-}" "${CORVESSA_DIGEST_FINAL25:-}"; do
  if [[ -n $digest && ! $digest =~ ^[0-9a-f]{64}$ ]]; then
    say "a game digest must be 64 lowercase hexadecimal digits: $digest"; exit 1
  fi
  [[ $digest != "$test_digest" ]] || { say "that digest is the tests' stand-in game, not Tessaryn"; exit 1; }
done
for name in CORVESSA_CHECK_ADDRESS CORVESSA_CHECK_ISN CORVESSA_HELP_ORIGIN; do
  [[ -z ${!name:-} ]] || settings+=("-D$name=${!name}")
done
if [[ -z ${CORVESSA_DIGEST_FINAL25:-} ]]; then
  say "warning: CORVESSA_DIGEST_FINAL25 is not set; this launcher calls every copy of the game \"unknown version\""
fi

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
# Notepad on older Windows shows bare line feeds as one long line.
sed 's/$/\r/' packaging/windows/launcher.ini >"$stage/$name/launcher.ini"
sed 's/$/\r/' packaging/windows/README.txt >"$stage/$name/README.txt"

mkdir -p "$out"
zip_path=$(cd "$out" && pwd)/$name.zip
rm -f "$zip_path"
(cd "$stage" && zip -q -X -r "$zip_path" "$name")
say "wrote ${zip_path#"$root"/}"
unzip -l "$zip_path"
