#!/usr/bin/env bash
# Builds the players' release with scripts/package-windows.sh and checks what
# a player unpacks, from inputs this test makes itself: a stand-in Wintun
# release zip (the test Wintun DLL of the Windows build, which exports every
# function the launcher resolves, named with CORVESSA_WINTUN_SHA256) and a
# throwaway code-signing certificate made with openssl.
#   - the script refuses, before building anything and leaving no zip: a zip
#     without a relay (unless asked for one explicitly), a relay URL the
#     launcher would not take, the documentation address as the game's
#     connectivity check; a Wintun zip that is not named, named together
#     with CORVESSA_NO_WINTUN, missing, unreadable, of another digest (both
#     shown), without the amd64 DLL or the licence, or whose DLL is not an
#     x86-64 PE DLL exporting every function the launcher resolves; a key
#     without its password file, with the wrong password, or whose
#     certificate is not for code signing or has expired;
#   - a signed release for a relay, with Wintun: exactly the exe, wintun.dll,
#     wintun-LICENSE.txt, launcher.ini and README.txt in one folder, CRLF
#     lines, the relay line, a read-me that sends nobody anywhere, a
#     signature osslsigncode verifies against the certificate, the version
#     block and manifest read back through the Windows API, SHA256SUMS that
#     sha256sum -c accepts, the password in no output, command line or file,
#     and the signed exe running under Wine: quick mode takes the relay line
#     and the zip's wintun.dll, and refuses another one; play and
#     adapter-test refuse another DLL by its digest without loading it (a
#     DLL that marks a file when loaded; the tests' own launcher, which
#     knows no released Wintun, does load it), play against the Linux relay
#     on loopback;
#   - an unsigned release without a relay and without Wintun: one warning
#     line about the unknown publisher, launcher.ini's relay line commented
#     out, a read-me that says where the relay address goes and where Wintun
#     comes from, and quick mode naming the zip's own launcher.ini.
#
# Usage: tests/windows/check_package.sh   (from anywhere; after
# scripts/test-windows.sh, whose build, Linux relay and Wine prefix it reuses)
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/package-check
dist=$out/dist      # the releases
inputs=$out/inputs  # what the releases are made from
rm -rf "$out"
mkdir -p "$dist" "$inputs"
inputs=$(cd "$inputs" && pwd)
fail() { echo "check_package: FAIL: $*"; exit 1; }
start=$SECONDS

windows_build=${CORVESSA_WINDOWS_BUILD:-build/windows}
prefix=$(pwd)/$windows_build/wineprefix
fake_wintun=$windows_build/tests/adapter/libcorvessa_fake_wintun.dll
incomplete_wintun=$windows_build/tests/adapter/libcorvessa_fake_wintun_incomplete.dll
probe=$windows_build/tests/windows/probe.exe
resource_tests=$windows_build/tests/windows/resource_tests.exe
load_mark=$windows_build/tests/windows/load_mark.dll
test_launcher=$windows_build/src/corvessa-launcher.exe  # the tests' build: no released Wintun
relay_server=build/relay-package/src/relay_server/corvessa-relay
for file in "$fake_wintun" "$incomplete_wintun" "$probe" "$resource_tests" "$load_mark" "$test_launcher" "$relay_server" \
  "$prefix/system.reg"; do
  [[ -e $file ]] || fail "no $file: run scripts/test-windows.sh first"
done
# shellcheck source=tests/windows/relay_lib.sh
source tests/windows/relay_lib.sh
trap stop_relay EXIT

relay=wss://relay.example.org/
# A stand-in for the game's real check address: outside the documentation
# ranges the script refuses (198.18.0.0/15 is for network tests).
check_address=198.18.0.80

version=$(sed -nE 's/^project\(corvessa VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
name=corvessa-launcher-$version-win64
zip=$dist/$name.zip

# ---- the inputs

# A stand-in for the official Wintun zip, laid out like it: a DLL per
# architecture (only amd64 is ours to take; the others differ from it) and
# the licence.
wintun_zip() {  # wintun_zip <zip> <amd64 DLL, or -> <licence: 1 or 0>
  local folder
  folder=$(mktemp -d -p "$inputs")
  mkdir -p "$folder/wintun/bin/amd64" "$folder/wintun/bin/x86" "$folder/wintun/bin/arm64"
  [[ $2 == - ]] || cp "$2" "$folder/wintun/bin/amd64/wintun.dll"
  cp "$probe" "$folder/wintun/bin/x86/wintun.dll"
  printf 'not for amd64\n' >"$folder/wintun/bin/arm64/wintun.dll"
  [[ $3 == 0 ]] || printf 'Stand-in for the Wintun licence.\r\n' >"$folder/wintun/LICENSE.txt"
  (cd "$folder" && zip -q -X -r "$inputs/$1" wintun)
  rm -rf "$folder"
}
digest() { sha256sum "$1" | cut -d' ' -f1; }

wintun_zip wintun.zip "$fake_wintun" 1
wintun_zip no-dll.zip - 1
wintun_zip no-licence.zip "$fake_wintun" 0
wintun_zip incomplete.zip "$incomplete_wintun" 1
wintun_zip program.zip "$probe" 1
printf 'MZ and nothing more\n' >"$inputs/text.dll"
wintun_zip text.zip "$inputs/text.dll" 1
# The test DLL with the file header's machine set to x86 (0x014c).
cp "$fake_wintun" "$inputs/x86.dll"
pe_offset=$(od -An -tu4 -j 60 -N 4 "$inputs/x86.dll" | tr -d ' ')
printf '\x4c\x01' | dd of="$inputs/x86.dll" bs=1 seek=$((pe_offset + 4)) conv=notrunc status=none
wintun_zip x86.zip "$inputs/x86.dll" 1

# Throwaway keys: a code-signing certificate, one for a web server, and an
# expired code-signing one, each with its key in a PKCS#12 file under the
# one password.
password="corvessa-test-$RANDOM$RANDOM-password"
printf '%s\n' "$password" >"$inputs/password"
printf 'not the password\n' >"$inputs/wrong-password"
certificate() {  # certificate <name> <subject> <extended key usage> [expired]
  local key=$inputs/$1.key
  if [[ -n ${4:-} ]]; then
    local ca=$inputs/$1-ca
    mkdir "$ca"
    touch "$ca/index.txt"
    echo 01 >"$ca/serial"
    printf '[ca]\ndefault_ca = old\n[old]\ndatabase = %s/index.txt\nnew_certs_dir = %s\nserial = %s/serial\ndefault_md = sha256\npolicy = any\ncopy_extensions = copy\n[any]\ncommonName = supplied\n' \
      "$ca" "$ca" "$ca" >"$ca/ca.cnf"
    openssl req -new -newkey rsa:2048 -nodes -keyout "$key" -out "$ca/request.csr" -subj "/CN=$2" \
      -addext "extendedKeyUsage=$3" 2>/dev/null
    openssl ca -config "$ca/ca.cnf" -selfsign -keyfile "$key" -in "$ca/request.csr" -out "$inputs/$1.pem" \
      -startdate 20200101000000Z -enddate 20200201000000Z -batch >/dev/null 2>&1
  else
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$key" -out "$inputs/$1.pem" -days 2 -subj "/CN=$2" \
      -addext "extendedKeyUsage=$3" -addext "keyUsage=critical,digitalSignature" 2>/dev/null
  fi
  openssl pkcs12 -export -in "$inputs/$1.pem" -inkey "$key" -out "$inputs/$1.p12" -passout "file:$inputs/password"
}
certificate signing "Corvessa test publisher" codeSigning
certificate server relay.example.org serverAuth
certificate expired "Corvessa expired publisher" codeSigning expired

# openssl and osslsigncode as the script starts them, with every command
# line they are given written down.
mkdir "$inputs/bin"
for tool in openssl osslsigncode; do
  printf '#!/bin/sh\nprintf "%%s\\n" "$0 $*" >>"%s"\nexec %s "$@"\n' "$inputs/command-lines" "$(command -v "$tool")" \
    >"$inputs/bin/$tool"
  chmod +x "$inputs/bin/$tool"
done

echo "check_package: inputs made ($((SECONDS - start)) s)"

# ---- the script, always from the settings given here: never the tests'
# digests or anything of the caller's environment

package() {  # package <log> [NAME=value...]: runs scripts/package-windows.sh into $dist
  local log=$1
  shift
  env -u CORVESSA_DIGEST_FINAL25 -u CORVESSA_DIGEST_RETAIL100 -u CORVESSA_RELAY_URL -u CORVESSA_NO_RELAY \
    -u CORVESSA_CHECK_ADDRESS -u CORVESSA_WINTUN_ZIP -u CORVESSA_WINTUN_SHA256 -u CORVESSA_NO_WINTUN \
    -u CORVESSA_SIGN_PKCS12 -u CORVESSA_SIGN_PASSWORD_FILE -u CORVESSA_SIGN_TIMESTAMP_URL \
    PATH="$inputs/bin:$PATH" "$@" bash scripts/package-windows.sh "$dist" >"$out/$log" 2>&1
}

# ---- refusals: one clear line, and nothing in the output folder
refuse() {  # refuse <expected line> [NAME=value...]
  local line=$1
  shift
  if package refused.log "$@"; then cat "$out/refused.log"; fail "packaged with $*"; fi
  [[ $(tail -n 1 "$out/refused.log") == "package-windows: $line" ]] ||
    { cat "$out/refused.log"; fail "with $*, expected: package-windows: $line"; }
  [[ -z $(ls -A "$dist") ]] || fail "$(ls -A "$dist") left in the output folder after refusing $*"
  if grep -qF "$password" "$out/refused.log"; then fail "the password was shown when refusing $*"; fi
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

# Wintun. The settings every refusal below shares but the one it is about.
base=(CORVESSA_NO_RELAY=1 CORVESSA_CHECK_ADDRESS=$check_address)
wintun_of() {  # wintun_of <zip in inputs>: sets $named to the settings naming it with its own digest
  named=("CORVESSA_WINTUN_ZIP=$inputs/$1" "CORVESSA_WINTUN_SHA256=$(digest "$inputs/$1")")
}
wintun_of wintun.zip
wintun=("${named[@]}")
refuse "CORVESSA_WINTUN_ZIP is not set: it names the official Wintun release zip (wintun-0.14.1.zip from www.wintun.net), whose wintun.dll goes into the players' zip; for a zip whose players fetch Wintun themselves, set CORVESSA_NO_WINTUN=1" \
  "${base[@]}"
refuse "CORVESSA_WINTUN_ZIP and CORVESSA_NO_WINTUN both set: a zip has Wintun in it or not" \
  "${base[@]}" "${wintun[@]}" CORVESSA_NO_WINTUN=1
refuse "CORVESSA_WINTUN_ZIP $inputs/missing.zip cannot be read: No such file or directory" \
  "${base[@]}" CORVESSA_WINTUN_ZIP=$inputs/missing.zip
refuse "CORVESSA_WINTUN_ZIP $inputs/bin cannot be read: Is a directory" \
  "${base[@]}" CORVESSA_WINTUN_ZIP=$inputs/bin
refuse "CORVESSA_WINTUN_ZIP $inputs/wintun.zip has the SHA-256 $(digest "$inputs/wintun.zip"), not 07c256185d6ee3652e09fa55c0b673e2624b565e02c4b9091c79ca7d2f24ef51, the digest of wintun-0.14.1.zip (for another Wintun release, set CORVESSA_WINTUN_SHA256)" \
  "${base[@]}" CORVESSA_WINTUN_ZIP=$inputs/wintun.zip
refuse "CORVESSA_WINTUN_ZIP $inputs/wintun.zip has the SHA-256 $(digest "$inputs/wintun.zip"), not $(digest "$inputs/no-dll.zip") (CORVESSA_WINTUN_SHA256)" \
  "${base[@]}" CORVESSA_WINTUN_ZIP=$inputs/wintun.zip CORVESSA_WINTUN_SHA256=$(digest "$inputs/no-dll.zip")
wintun_of no-dll.zip
refuse "CORVESSA_WINTUN_ZIP $inputs/no-dll.zip holds no wintun/bin/amd64/wintun.dll" \
  "${base[@]}" "${named[@]}"
wintun_of no-licence.zip
refuse "CORVESSA_WINTUN_ZIP $inputs/no-licence.zip holds no wintun/LICENSE.txt" \
  "${base[@]}" "${named[@]}"
dll=wintun/bin/amd64/wintun.dll
wintun_of text.zip
refuse "$dll in $inputs/text.zip is not an x86-64 PE DLL: not a PE file" \
  "${base[@]}" "${named[@]}"
wintun_of x86.zip
refuse "$dll in $inputs/x86.zip is not an x86-64 PE DLL: it is built for another processor (machine 0x014c)" \
  "${base[@]}" "${named[@]}"
wintun_of program.zip
refuse "$dll in $inputs/program.zip is not an x86-64 PE DLL: it is a program" \
  "${base[@]}" "${named[@]}"
wintun_of incomplete.zip
refuse "$dll in $inputs/incomplete.zip does not export WintunSendPacket, which the launcher resolves" \
  "${base[@]}" "${named[@]}"

# Signing.
base+=("${wintun[@]}")
refuse "CORVESSA_SIGN_PASSWORD_FILE is not set: it names the file holding the password of CORVESSA_SIGN_PKCS12 $inputs/signing.p12" \
  "${base[@]}" CORVESSA_SIGN_PKCS12=$inputs/signing.p12
refuse "CORVESSA_SIGN_PKCS12 is not set: CORVESSA_SIGN_PASSWORD_FILE and CORVESSA_SIGN_TIMESTAMP_URL go with the code-signing key it names" \
  "${base[@]}" CORVESSA_SIGN_PASSWORD_FILE=$inputs/password
refuse "CORVESSA_SIGN_PKCS12 $inputs/missing.p12 cannot be read: No such file or directory" \
  "${base[@]}" CORVESSA_SIGN_PKCS12=$inputs/missing.p12 CORVESSA_SIGN_PASSWORD_FILE=$inputs/password
refuse "cannot open CORVESSA_SIGN_PKCS12 $inputs/signing.p12 with the password in $inputs/wrong-password: a wrong password, or not a PKCS#12 file" \
  "${base[@]}" CORVESSA_SIGN_PKCS12=$inputs/signing.p12 CORVESSA_SIGN_PASSWORD_FILE=$inputs/wrong-password
refuse "the certificate in CORVESSA_SIGN_PKCS12 $inputs/server.p12 (CN = relay.example.org) is not for code signing: its extended key usage does not include Code Signing" \
  "${base[@]}" CORVESSA_SIGN_PKCS12=$inputs/server.p12 CORVESSA_SIGN_PASSWORD_FILE=$inputs/password
refuse "the certificate in CORVESSA_SIGN_PKCS12 $inputs/expired.p12 (CN = Corvessa expired publisher) has expired (Feb  1 00:00:00 2020 GMT)" \
  "${base[@]}" CORVESSA_SIGN_PKCS12=$inputs/expired.p12 CORVESSA_SIGN_PASSWORD_FILE=$inputs/password
refuse "CORVESSA_SIGN_TIMESTAMP_URL must be an http:// or https:// URL: timestamp.example.org" \
  "${base[@]}" CORVESSA_SIGN_PKCS12=$inputs/signing.p12 CORVESSA_SIGN_PASSWORD_FILE=$inputs/password \
  CORVESSA_SIGN_TIMESTAMP_URL=timestamp.example.org

echo "check_package: every refusal holds ($((SECONDS - start)) s)"

# ---- what every zip holds

# Unpacks the zip into $out/<label> and checks what every zip holds, the
# given extra members beside the exe, launcher.ini and README.txt; sets
# $folder.
unpack() {  # unpack <label> [extra member...]
  local label=$1
  shift
  [[ -f $zip ]] || fail "no $zip"
  local listing expected member
  listing=$(unzip -Z1 "$zip" | sort)
  expected=$(printf '%s\n' "$name/" "$name/README.txt" "$name/corvessa-launcher.exe" "$name/launcher.ini" |
    cat - <(for member in "$@"; do echo "$name/$member"; done) | sort)
  [[ $listing == "$expected" ]] || fail "the zip holds:"$'\n'"$listing"$'\n'"and not:"$'\n'"$expected"
  mkdir -p "$out/$label"
  unzip -q "$zip" -d "$out/$label"
  folder=$out/$label/$name
  for text in launcher.ini README.txt; do
    # Every line feed is preceded by a carriage return, and the file ends with one.
    if LC_ALL=C grep -q $'[^\r]$' "$folder/$text" || LC_ALL=C grep -q $'^$' "$folder/$text"; then
      fail "$text has lines without CR LF"
    fi
    [[ $(tail -c 2 "$folder/$text" | od -An -tx1 | tr -d ' ') == 0d0a ]] || fail "$text does not end with CR LF"
    if grep -q '@RELAY@\|@URL@\|@WINTUN@' "$folder/$text"; then fail "$text has a placeholder left"; fi
  done
  for topic in wintun.dll administrator firewall 'Corvessa\\logs'; do
    grep -q "$topic" "$folder/README.txt" || fail "README.txt says nothing about $topic"
  done
  # Quick mode replaces the firewall rules on every start (the preparation
  # runs each time), so the read-me must not promise "the first time only".
  grep -q 'on every start it replaces its rules' "$folder/README.txt" || fail "README.txt does not say the firewall rules are replaced on every start"
  if grep -qi 'first time only' "$folder/README.txt"; then fail "README.txt still says the first time only"; fi
  # The shipped exe is built from the shipped settings.
  local test_digest
  test_digest=$(digest tests/windows/game/tessaryn-2.5.exe)
  if grep -q "$test_digest" "$folder/corvessa-launcher.exe"; then
    fail "the shipped exe knows the tests' stand-in game as the final patch"
  fi
  if grep -q "203.0.113.80" "$folder/corvessa-launcher.exe"; then
    fail "the shipped exe still has the documentation address"
  fi
  # SHA256SUMS beside the zip checks it, and only the zip as it was made.
  (cd "$dist" && sha256sum -c --strict SHA256SUMS >/dev/null) || fail "sha256sum -c SHA256SUMS: $(cd "$dist" && sha256sum -c SHA256SUMS 2>&1)"
  [[ $(wc -l <"$dist/SHA256SUMS") -eq 1 ]] || fail "SHA256SUMS lists more than the zip: $(cat "$dist/SHA256SUMS")"
  mkdir -p "$out/$label-sums"
  cp "$zip" "$dist/SHA256SUMS" "$out/$label-sums/"
  printf 'x' >>"$out/$label-sums/$name.zip"
  if (cd "$out/$label-sums" && sha256sum -c SHA256SUMS >/dev/null 2>&1); then
    fail "SHA256SUMS accepts a zip with a byte more"
  fi
}

# Quick mode, as a player starts it, with nothing on standard input: sets
# $status, and the output in $out/<label>.out and .err.
quick() {  # quick <label> [folder]
  status=0
  cmake/wine-run.sh "$prefix" "${2:-$folder}/corvessa-launcher.exe" </dev/null >"$out/$1.out" 2>"$out/$1.err" || status=$?
}

# ---- a signed release for a relay, with Wintun
package signed.log CORVESSA_RELAY_URL=$relay CORVESSA_CHECK_ADDRESS=$check_address "${wintun[@]}" \
  CORVESSA_SIGN_PKCS12="$inputs/signing.p12" CORVESSA_SIGN_PASSWORD_FILE="$inputs/password" ||
  { cat "$out/signed.log"; fail "scripts/package-windows.sh failed for a signed release with Wintun"; }
echo "check_package: signed release built ($((SECONDS - start)) s)"
unpack signed wintun.dll wintun-LICENSE.txt
grep -qx $'relay=wss://relay.example.org/\r' "$folder/launcher.ini" || fail "launcher.ini has no relay=$relay line"
if grep -q $'^;relay=' "$folder/launcher.ini"; then fail "launcher.ini also has a relay line to fill in"; fi
grep -q "relay=$relay" "$folder/README.txt" || fail "README.txt does not say launcher.ini came with the relay"

# Wintun as it came in the Wintun zip, and a read-me that sends the player
# nowhere for it.
cmp -s "$fake_wintun" "$folder/wintun.dll" || fail "wintun.dll is not the amd64 DLL of the Wintun zip"
[[ $(cat "$folder/wintun-LICENSE.txt") == $'Stand-in for the Wintun licence.\r' ]] || fail "wintun-LICENSE.txt is not the Wintun zip's licence"
grep -q 'wintun-LICENSE.txt' "$folder/README.txt" || fail "README.txt does not name the Wintun licence"
if grep -qiE 'https?://|www\.|download wintun' "$folder/README.txt"; then
  fail "README.txt of a zip with Wintun still sends the player somewhere: $(grep -iE 'https?://|www\.|download wintun' "$folder/README.txt")"
fi
if grep -q "warning: CORVESSA_SIGN_PKCS12" "$out/signed.log"; then fail "a signed release warned it is unsigned"; fi

# The signature: made with that certificate, over this very exe; a check
# against another certificate fails.
osslsigncode verify -CAfile "$inputs/signing.pem" -in "$folder/corvessa-launcher.exe" >"$out/verify.log" 2>&1 ||
  { cat "$out/verify.log"; fail "osslsigncode verify refused the signed exe"; }
grep -q 'Signature verification: ok' "$out/verify.log" || fail "osslsigncode verify: $(cat "$out/verify.log")"
grep -q 'Subject: /CN=Corvessa test publisher' "$out/verify.log" || fail "the exe is not signed by the test publisher"
grep -q 'Message digest algorithm *: SHA256' "$out/verify.log" || fail "the signature is not SHA-256"
if osslsigncode verify -CAfile "$inputs/server.pem" -in "$folder/corvessa-launcher.exe" >/dev/null 2>&1; then
  fail "osslsigncode verify accepts the signature against another certificate"
fi

# The password: read by openssl and osslsigncode from its own file only.
grep -q 'osslsigncode sign ' "$inputs/command-lines" || fail "osslsigncode was not run through the recording stand-in"
if grep -qF "$password" "$inputs/command-lines"; then fail "the password was on a command line"; fi
if grep -qF "$password" "$out/signed.log"; then fail "the password was shown"; fi
if grep -rqF "$password" "$dist" "$out/signed" build/win-package; then
  fail "the password is in a file: $(grep -rlF "$password" "$dist" "$out/signed" build/win-package | head -n 3)"
fi

# The version block and manifest, through the Windows API, of the signed exe.
CORVESSA_RESOURCE_EXE=$(pwd)/$folder/corvessa-launcher.exe \
  cmake/wine-run.sh "$prefix" "$resource_tests" >"$out/resources.log" 2>&1 ||
  { cat "$out/resources.log"; fail "the version block or manifest of the signed exe (above)"; }
grep -q '\[  PASSED  \] 2 tests' "$out/resources.log" || fail "the resource tests did not all run: $(cat "$out/resources.log")"

# The signed exe runs: --help is the usage on standard error with status 2.
status=0
cmake/wine-run.sh "$prefix" "$folder/corvessa-launcher.exe" --help >"$out/help.out" 2>"$out/help.err" || status=$?
[[ $status -eq 2 ]] || fail "corvessa-launcher.exe --help ended with $status"
grep -q 'corvessa-launcher' "$out/help.err" || fail "no usage on standard error"
[[ ! -s $out/help.out ]] || fail "--help wrote to standard output"

# Quick mode takes the relay line and the zip's own wintun.dll: it goes on
# to ask for the room, which nobody types here.
quick quick-relay
[[ $status -eq 1 ]] || fail "quick mode with the relay line ended with $status"
[[ $(tr -d '\r' <"$out/quick-relay.err") == "corvessa-launcher failed: no room code given" ]] ||
  fail "quick mode with the relay line: $(cat "$out/quick-relay.err")"

# Another wintun.dll beside it, even one that would load: refused.
cp -r "$folder" "$out/swapped"
cp "$incomplete_wintun" "$out/swapped/wintun.dll"
quick quick-swapped "$out/swapped"
[[ $status -eq 1 ]] || fail "quick mode with another wintun.dll ended with $status"
[[ $(tr -d '\r' <"$out/quick-swapped.err") == "corvessa-launcher failed: wintun.dll beside the launcher is not the one it was released with" ]] ||
  fail "quick mode with another wintun.dll: $(cat "$out/quick-swapped.err")"

# play and adapter-test of the same release load no other DLL either: one
# that marks a file the moment it is loaded is refused by its digest, and
# the mark is never made. The tests' own launcher, which knows no released
# Wintun, loads it (and finds no Wintun functions in it): the mark shows.
# play joins a room before it loads Wintun, so a relay of its own serves the
# tests' launcher on loopback for this check; a release refuses another DLL
# before it connects.
start_relay "$relay_server" "$out/relay"
head -c 432 /dev/zero >"$inputs/announcement.bin"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }  # as Wine shows the machine's files
other_dll=$(windows_path "$(pwd)/$load_mark")
mark=$out/load-mark
for command in adapter-test play; do
  case $command in
    adapter-test) arguments=(adapter-test --wintun "$other_dll" --announce "$(windows_path "$inputs/announcement.bin")"
                             --seconds 0) ;;
    play) arguments=(play --wintun "$other_dll" --relay "ws://127.0.0.1:$relay_port/" --room release --name player) ;;
  esac
  for exe in "$folder/corvessa-launcher.exe" "$test_launcher"; do
    label=$command-$([[ $exe == "$test_launcher" ]] && echo tests || echo release)
    rm -f "$mark"
    status=0
    CORVESSA_LOAD_MARK=$(windows_path "$(pwd)/$mark") cmake/wine-run.sh "$prefix" "$exe" "${arguments[@]}" \
      --log "$(windows_path "$(pwd)/$out/$label.log")" </dev/null >"$out/$label.out" 2>"$out/$label.err" ||
      status=$?
    failure=$(tr -d '\r' <"$out/$label.err")
    if [[ $exe == "$test_launcher" ]]; then
      [[ $status -eq 1 && $failure == "corvessa-launcher failed: GetProcAddress failed" && -e $mark ]] ||
        fail "$command of the tests' launcher did not load $other_dll (status $status, mark $([[ -e $mark ]] && echo made || echo missing)): $failure"
    else
      [[ $status -eq 1 ]] || fail "$command of the release with another DLL ended with $status"
      [[ $failure == "corvessa-launcher failed: $other_dll is not the wintun.dll this launcher was released with" ]] ||
        fail "$command of the release with another DLL: $failure"
      [[ ! -e $mark ]] || fail "$command of the release loaded $other_dll before refusing it"
      if grep -q 'connecting to relay' "$out/$label.log"; then
        fail "$command of the release went to the relay before refusing $other_dll"
      fi
    fi
  done
done
stop_relay
echo "check_package: signed release checked ($((SECONDS - start)) s)"

# ---- an unsigned release without a relay and without Wintun
rm -f "$zip" "$dist/SHA256SUMS"
package unsigned.log CORVESSA_NO_RELAY=1 CORVESSA_CHECK_ADDRESS=$check_address CORVESSA_NO_WINTUN=1 ||
  { cat "$out/unsigned.log"; fail "scripts/package-windows.sh failed for an unsigned release without Wintun"; }
echo "check_package: unsigned release built ($((SECONDS - start)) s)"
[[ $(grep -c 'unknown publisher' "$out/unsigned.log") -eq 1 ]] ||
  fail "an unsigned release does not warn once of the unknown publisher: $(cat "$out/unsigned.log")"
grep -qx 'package-windows: warning: .*players will see an unknown publisher.*' "$out/unsigned.log" ||
  fail "the unsigned warning is not one warning line"
unpack unsigned
if osslsigncode verify -in "$folder/corvessa-launcher.exe" >/dev/null 2>&1; then fail "the unsigned exe has a signature"; fi
grep -q $'^;relay=\r$' "$folder/launcher.ini" || fail "launcher.ini has no commented relay line to fill in"
if grep -q $'^relay=' "$folder/launcher.ini"; then fail "launcher.ini names a relay"; fi
tr -d '\r' <"$folder/README.txt" | tr '\n' ' ' | tr -s ' ' |
  grep -q 'the launcher stops with "...\\launcher.ini has no relay= line; it should come with the launcher"' ||
  fail "README.txt does not say what the launcher says without the relay line"
grep -q 'https://www.wintun.net/' "$folder/README.txt" || fail "README.txt of a zip without Wintun does not say where it comes from"
if grep -q 'wintun-LICENSE.txt' "$folder/README.txt"; then fail "README.txt names a licence file the zip does not hold"; fi

# The launcher's own text for the missing line names this very file, as
# the read-me says.
quick quick-no-relay
[[ $status -eq 1 ]] || fail "quick mode without a relay line ended with $status"
failure=$(tr -d '\r' <"$out/quick-no-relay.err")
# Wine shows the machine's files as drive Z:.
expected="Z:$(tr / '\\' <<<"$(pwd)/$folder")\\launcher.ini"
[[ $failure == "corvessa-launcher failed: $expected has no relay= line; it should come with the launcher" ]] ||
  fail "quick mode names another file than the zip's launcher.ini ($expected): $failure"

# A launcher released without Wintun takes whatever wintun.dll the player
# puts beside it: with the relay line filled in, quick mode goes on to the
# room without checking it.
printf 'relay=%s\r\n' "$relay" >>"$folder/launcher.ini"
cp "$incomplete_wintun" "$folder/wintun.dll"
quick quick-own-wintun
[[ $(tr -d '\r' <"$out/quick-own-wintun.err") == "corvessa-launcher failed: no room code given" ]] ||
  fail "quick mode of a release without Wintun: $(cat "$out/quick-own-wintun.err")"

echo "check_package: $name.zip checked, signed with Wintun for a relay, and unsigned without either ($((SECONDS - start)) s)"
