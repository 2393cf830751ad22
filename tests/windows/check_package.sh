#!/usr/bin/env bash
# Builds the players' zip with scripts/package-windows.sh and checks what a
# player unpacks: exactly the exe, launcher.ini and README.txt in one folder,
# the text files with CRLF lines, launcher.ini's relay line present but
# commented out, an exe that runs under Wine and knows nothing of the tests'
# stand-in game.
#
# Usage: tests/windows/check_package.sh   (from anywhere; needs what
# scripts/test-windows.sh needs)
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/package-check
rm -rf "$out"
fail() { echo "check_package: FAIL: $*"; exit 1; }

# The package must be built from the shipped settings, never the tests'.
env -u CORVESSA_DIGEST_FINAL25 -u CORVESSA_DIGEST_RETAIL100 bash scripts/package-windows.sh "$out" >"$out.log" 2>&1 ||
  { cat "$out.log"; fail "scripts/package-windows.sh failed"; }

version=$(sed -nE 's/^project\(corvessa VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
name=corvessa-launcher-$version-win64
zip=$out/$name.zip
[[ -f $zip ]] || fail "no $zip"

listing=$(unzip -Z1 "$zip" | sort)
expected=$(printf '%s\n' "$name/" "$name/README.txt" "$name/corvessa-launcher.exe" "$name/launcher.ini" | sort)
[[ $listing == "$expected" ]] || fail "the zip holds:"$'\n'"$listing"

unpacked=$out/unpacked
mkdir -p "$unpacked"
unzip -q "$zip" -d "$unpacked"
folder=$unpacked/$name

for text in launcher.ini README.txt; do
  # Every line feed is preceded by a carriage return, and the file ends with one.
  if LC_ALL=C grep -q $'[^\r]$' "$folder/$text" || LC_ALL=C grep -q $'^$' "$folder/$text"; then
    fail "$text has lines without CR LF"
  fi
  [[ $(tail -c 2 "$folder/$text" | od -An -tx1 | tr -d ' ') == 0d0a ]] || fail "$text does not end with CR LF"
done
grep -q $'^;relay=\r$' "$folder/launcher.ini" || fail "launcher.ini has no commented relay line to fill in"
if grep -q $'^relay=' "$folder/launcher.ini"; then fail "launcher.ini names a relay"; fi
for topic in wintun.dll administrator firewall 'Corvessa\\logs'; do
  grep -q "$topic" "$folder/README.txt" || fail "README.txt says nothing about $topic"
done

test_digest=$(sha256sum tests/windows/game/tessaryn-2.5.exe | cut -d' ' -f1)
if grep -q "$test_digest" "$folder/corvessa-launcher.exe"; then
  fail "the shipped exe knows the tests' stand-in game as the final patch"
fi

# The exe runs: --help is the usage on standard error with status 2.
prefix=$(pwd)/${CORVESSA_WINDOWS_BUILD:-build/windows}/wineprefix
status=0
cmake/wine-run.sh "$prefix" "$folder/corvessa-launcher.exe" --help >"$out/help.out" 2>"$out/help.err" || status=$?
[[ $status -eq 2 ]] || fail "corvessa-launcher.exe --help ended with $status"
grep -q 'corvessa-launcher' "$out/help.err" || fail "no usage on standard error"
[[ ! -s $out/help.out ]] || fail "--help wrote to standard output"
echo "check_package: $zip is complete"
