#!/usr/bin/env bash
# Builds the release package for players:
#   build/dist/corvessa-launcher-<version>-win64.zip
# holding corvessa-launcher.exe, launcher.ini with the relay line to fill in,
# and README.txt. wintun.dll is not ours to ship; the read-me says where the
# player gets it.
#
# Usage: scripts/package-windows.sh [output folder]   (default: build/dist)
# Environment: CORVESSA_JOBS (default 2), CORVESSA_CACHE (OpenSSL cache).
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

say "configuring $build (release, no tests)"
cmake --preset windows -B "$build" -DCORVESSA_TESTS=OFF >/dev/null
say "building corvessa-launcher.exe"
cmake --build "$build" --target corvessa-launcher -j"$jobs"

exe="$build/corvessa-launcher.exe"
cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DEXE="$exe" -P tests/windows/check_imports.cmake >/dev/null ||
  { say "the exe imports a DLL that could be planted beside it"; exit 1; }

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
