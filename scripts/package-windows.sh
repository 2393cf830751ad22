#!/usr/bin/env bash
# Builds the release for players:
#   <out>/corvessa-launcher-<version>-win64.zip
#   <out>/SHA256SUMS            the zip's SHA-256, for sha256sum -c
# The zip holds one folder with corvessa-launcher.exe (signed when a key is
# given), wintun.dll and its licence (wintun-LICENSE.txt) taken unchanged
# from the official Wintun release zip, launcher.ini with the relay line,
# and README.txt. This script downloads nothing: the Wintun zip and the key
# are files on the machine that makes the release.
#
# Usage: scripts/package-windows.sh [output folder]   (default: build/dist)
# Environment:
#   CORVESSA_RELAY_URL   the relay the players use (wss://relay.example.org/),
#                        written as launcher.ini's relay= line; checked with
#                        the launcher's own parser first
#   CORVESSA_NO_RELAY=1  instead: a zip without a relay line, which the
#                        players fill in themselves (the read-me says how)
#   CORVESSA_WINTUN_ZIP  the official Wintun release zip; its SHA-256 must be
#                        the pinned digest of wintun-0.14.1.zip, or
#   CORVESSA_WINTUN_SHA256  the digest of the Wintun release zip given
#                        (64 hex digits), for a newer Wintun
#   CORVESSA_NO_WINTUN=1 instead: a zip without Wintun, whose read-me sends
#                        the players to the Wintun site
#   CORVESSA_SIGN_PKCS12, CORVESSA_SIGN_PASSWORD_FILE
#                        the code-signing certificate with its key (PKCS#12)
#                        and the file holding its password; the exe is
#                        signed (Authenticode, SHA-256) with osslsigncode.
#                        Without them the release is unsigned (one warning).
#   CORVESSA_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamping service,
#                        so the signature outlives the certificate
#   the shipped build settings (README, "Build settings"):
#     CORVESSA_CHECK_ADDRESS (required: the game's real one)
#     CORVESSA_DIGEST_RETAIL100, CORVESSA_DIGEST_FINAL25   digests of the game
#     CORVESSA_CHECK_ISN, CORVESSA_HELP_ORIGIN
#   CORVESSA_JOBS (default 2), CORVESSA_CACHE (OpenSSL cache)
# Every setting is checked before anything is built, and a refusal is one
# line that names the problem; nothing is left in the output folder then.
# The windows preset knows a test stand-in as the final patch; a package is
# never built with that, nor with the documentation address as the check
# address. The password is only ever read by openssl and osslsigncode from
# its own file: it is in no command line, no output and no other file.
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
name=corvessa-launcher-$version-win64

# Everything the release is made of is put together here first; the zip
# reaches the output folder whole, at the very end, or not at all.
stage=$(mktemp -d)
partial=
trap 'rm -rf "$stage"; [[ -z $partial ]] || rm -f "$partial"' EXIT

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
  # One object per source: ccache keeps those, not a program built from
  # several sources in one call.
  objects=()
  for source in packaging/windows/check_relay_url.cpp src/relay_link/relay_url.cpp src/common/text.cpp; do
    object=$tools/$(basename "$source" .cpp).o
    "${launcher[@]}" "${CXX:-c++}" -std=c++20 -O1 -I src -c -o "$object" "$source" ||
      stop "cannot build the relay URL check (above)"
    objects+=("$object")
  done
  "${CXX:-c++}" -o "$tools/check-relay-url" "${objects[@]}" || stop "cannot build the relay URL check (above)"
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
for digest in "${CORVESSA_DIGEST_RETAIL100:-}" "${CORVESSA_DIGEST_FINAL25:-}"; do
  if [[ -n $digest && ! $digest =~ ^[0-9a-f]{64}$ ]]; then
    stop "a game digest must be 64 lowercase hexadecimal digits: $digest"
  fi
  [[ $digest != "$test_digest" ]] || stop "that digest is the tests' stand-in game, not Tessaryn"
done

# -- Wintun: the official release zip, known by its digest before anything
# in it is looked at.
wintun_zip=${CORVESSA_WINTUN_ZIP:-}
no_wintun=${CORVESSA_NO_WINTUN:-}
wintun_zip_sha256=${CORVESSA_WINTUN_SHA256:-}
# SHA-256 of wintun-0.14.1.zip as www.wintun.net publishes it.
pinned_wintun_sha256=07c256185d6ee3652e09fa55c0b673e2624b565e02c4b9091c79ca7d2f24ef51
if [[ -n $wintun_zip && -n $no_wintun ]]; then
  stop "CORVESSA_WINTUN_ZIP and CORVESSA_NO_WINTUN both set: a zip has Wintun in it or not"
elif [[ -n $no_wintun && $no_wintun != 1 ]]; then
  stop "CORVESSA_NO_WINTUN takes 1 (a zip without Wintun), not $no_wintun"
elif [[ -z $wintun_zip && -z $no_wintun ]]; then
  stop "CORVESSA_WINTUN_ZIP is not set: it names the official Wintun release zip (wintun-0.14.1.zip from www.wintun.net), whose wintun.dll goes into the players' zip; for a zip whose players fetch Wintun themselves, set CORVESSA_NO_WINTUN=1"
elif [[ -n $no_wintun && -n $wintun_zip_sha256 ]]; then
  stop "CORVESSA_WINTUN_SHA256 is set with CORVESSA_NO_WINTUN=1: there is no Wintun zip for it to check"
fi
wintun_members=(wintun/bin/amd64/wintun.dll wintun/LICENSE.txt)
released_wintun_sha256=
if [[ -n $wintun_zip ]]; then
  if [[ -n $wintun_zip_sha256 ]]; then
    [[ $wintun_zip_sha256 =~ ^[0-9a-fA-F]{64}$ ]] ||
      stop "CORVESSA_WINTUN_SHA256 must be 64 hexadecimal digits: $wintun_zip_sha256"
    expected=${wintun_zip_sha256,,}
    expected_what="$expected (CORVESSA_WINTUN_SHA256)"
  else
    expected=$pinned_wintun_sha256
    expected_what="$expected, the digest of wintun-0.14.1.zip (for another Wintun release, set CORVESSA_WINTUN_SHA256)"
  fi
  # A folder, a missing file and an unreadable one all fail here, with the
  # system's reason.
  if ! actual=$({ sha256sum <"$wintun_zip"; } 2>&1); then
    reason=${actual##*: }
    stop "CORVESSA_WINTUN_ZIP $wintun_zip cannot be read: ${reason:-$actual}"
  fi
  actual=${actual%% *}
  [[ $actual == "$expected" ]] ||
    stop "CORVESSA_WINTUN_ZIP $wintun_zip has the SHA-256 $actual, not $expected_what"

  listing=$(unzip -Z1 "$wintun_zip" 2>/dev/null) || stop "CORVESSA_WINTUN_ZIP $wintun_zip is not a zip file"
  for member in "${wintun_members[@]}"; do
    grep -qxF "$member" <<<"$listing" || stop "CORVESSA_WINTUN_ZIP $wintun_zip holds no $member"
  done
  # Taken out by name into files of ours, so no path in the zip decides
  # where anything is written.
  unzip -p "$wintun_zip" wintun/bin/amd64/wintun.dll >"$stage/wintun.dll"
  unzip -p "$wintun_zip" wintun/LICENSE.txt >"$stage/wintun-LICENSE.txt"

  # The DLL must be what the launcher loads: a 64-bit Windows DLL with every
  # function the launcher resolves (read from the launcher's own loader).
  dll="wintun/bin/amd64/wintun.dll in $wintun_zip"
  # The headers first, read as Windows reads them: "MZ", the offset of the
  # PE header at 60, "PE\0\0", the machine (x86-64 is 0x8664) and the file
  # characteristics (IMAGE_FILE_DLL, 0x2000) after it.
  number() {  # number <offset> <bytes>: an unsigned little-endian number of the DLL, or nothing
    od -An -tu"$2" --endian=little -j "$1" -N "$2" "$stage/wintun.dll" 2>/dev/null | tr -d ' ' || true
  }
  bytes() {  # bytes <offset> <count>: those bytes of the DLL in hex
    od -An -tx1 -j "$1" -N "$2" "$stage/wintun.dll" 2>/dev/null | tr -d ' \n' || true
  }
  pe=$(number 60 4)
  [[ $(bytes 0 2) == 4d5a && -n $pe && $(bytes "$pe" 4) == 50450000 ]] ||
    stop "$dll is not an x86-64 PE DLL: not a PE file"
  machine=$(number $((pe + 4)) 2)
  ((machine == 0x8664)) ||
    stop "$dll is not an x86-64 PE DLL: it is built for another processor (machine $(printf '0x%04x' "$machine"))"
  characteristics=$(number $((pe + 22)) 2)
  (((characteristics & 0x2000) != 0)) || stop "$dll is not an x86-64 PE DLL: it is a program"
  dump=$(x86_64-w64-mingw32-objdump -p "$stage/wintun.dll" 2>/dev/null) || stop "cannot read the exports of $dll"
  exported=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { table = 1; next } table && NF == 0 { table = 0 } table { print $NF }' <<<"$dump")
  mapfile -t resolved < <(sed -nE 's/.*resolve\(module, "(Wintun[A-Za-z]+)".*/\1/p' src/adapter/wintun_library.cpp)
  ((${#resolved[@]} > 0)) || stop "cannot read the Wintun functions the launcher resolves from src/adapter/wintun_library.cpp"
  missing=()
  for function in "${resolved[@]}"; do
    grep -qxF "$function" <<<"$exported" || missing+=("$function")
  done
  if ((${#missing[@]} > 0)); then
    printf -v list '%s, ' "${missing[@]}"
    stop "$dll does not export ${list%, }, which the launcher resolves"
  fi
  released_wintun_sha256=$(sha256sum <"$stage/wintun.dll" | cut -d' ' -f1)
fi

# -- Signing: the key is opened and its certificate checked now, so a key
# that cannot sign refuses the release before the build, not after it.
sign_pkcs12=${CORVESSA_SIGN_PKCS12:-}
sign_password_file=${CORVESSA_SIGN_PASSWORD_FILE:-}
timestamp_url=${CORVESSA_SIGN_TIMESTAMP_URL:-}
if [[ -n $sign_pkcs12 || -n $sign_password_file || -n $timestamp_url ]]; then
  [[ -n $sign_pkcs12 ]] ||
    stop "CORVESSA_SIGN_PKCS12 is not set: CORVESSA_SIGN_PASSWORD_FILE and CORVESSA_SIGN_TIMESTAMP_URL go with the code-signing key it names"
  [[ -n $sign_password_file ]] ||
    stop "CORVESSA_SIGN_PASSWORD_FILE is not set: it names the file holding the password of CORVESSA_SIGN_PKCS12 $sign_pkcs12"
  for setting in CORVESSA_SIGN_PKCS12 CORVESSA_SIGN_PASSWORD_FILE; do
    if ! problem=$({ head -c 0 <"${!setting}"; } 2>&1); then
      stop "$setting ${!setting} cannot be read: ${problem##*: }"
    fi
    [[ -f ${!setting} ]] || stop "$setting ${!setting} cannot be read: not a file"
  done
  if [[ -n $timestamp_url && ! $timestamp_url =~ ^https?://[^[:space:]]+$ ]]; then
    stop "CORVESSA_SIGN_TIMESTAMP_URL must be an http:// or https:// URL: $timestamp_url"
  fi
  command -v osslsigncode >/dev/null || stop "osslsigncode is missing (scripts/install-deps.sh)"
  # The certificate that goes with the key (-clcerts), never the key itself.
  # Files made by older tools use ciphers OpenSSL 3 keeps in its legacy
  # provider, which osslsigncode loads as well.
  signer=$stage/signer.pem
  if ! openssl pkcs12 -in "$sign_pkcs12" -passin "file:$sign_password_file" -nokeys -clcerts -out "$signer" 2>/dev/null &&
    ! openssl pkcs12 -legacy -in "$sign_pkcs12" -passin "file:$sign_password_file" -nokeys -clcerts -out "$signer" 2>/dev/null; then
    stop "cannot open CORVESSA_SIGN_PKCS12 $sign_pkcs12 with the password in $sign_password_file: a wrong password, or not a PKCS#12 file"
  fi
  subject=$(openssl x509 -in "$signer" -noout -subject -nameopt oneline 2>/dev/null) ||
    stop "CORVESSA_SIGN_PKCS12 $sign_pkcs12 holds no certificate with its key"
  subject=${subject#subject=}
  subject=${subject# }
  usage=$(openssl x509 -in "$signer" -noout -ext extendedKeyUsage,keyUsage 2>/dev/null || true)
  extended=$(sed -n '/Extended Key Usage/{n;p}' <<<"$usage")
  [[ $extended == *"Code Signing"* ]] ||
    stop "the certificate in CORVESSA_SIGN_PKCS12 $sign_pkcs12 ($subject) is not for code signing: its extended key usage does not include Code Signing"
  key_usage=$(sed -n '/X509v3 Key Usage/{n;p}' <<<"$usage")
  [[ -z $key_usage || $key_usage == *"Digital Signature"* ]] ||
    stop "the certificate in CORVESSA_SIGN_PKCS12 $sign_pkcs12 ($subject) is not for code signing: its key usage does not include Digital Signature"
  if ! openssl x509 -in "$signer" -noout -checkend 0 >/dev/null 2>&1; then
    stop "the certificate in CORVESSA_SIGN_PKCS12 $sign_pkcs12 ($subject) has expired ($(openssl x509 -in "$signer" -noout -enddate | cut -d= -f2))"
  fi
else
  say "warning: CORVESSA_SIGN_PKCS12 is not set, so the launcher goes out unsigned: players will see an unknown publisher when Windows asks them to let it make changes"
fi

# Every shipped setting is passed, set or not: the build folder is reused,
# and a value left in its cache by an earlier release must not slip into
# this one.
settings=(-DCORVESSA_TESTS=OFF
  "-DCORVESSA_DIGEST_RETAIL100=${CORVESSA_DIGEST_RETAIL100:-}"
  "-DCORVESSA_DIGEST_FINAL25=${CORVESSA_DIGEST_FINAL25:-}"
  "-DCORVESSA_RELEASED_WINTUN_SHA256=$released_wintun_sha256")
for setting in CORVESSA_CHECK_ADDRESS CORVESSA_CHECK_ISN CORVESSA_HELP_ORIGIN; do
  if [[ -n ${!setting:-} ]]; then settings+=("-D$setting=${!setting}"); else settings+=("-U$setting"); fi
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

mkdir "$stage/$name"
x86_64-w64-mingw32-strip -o "$stage/corvessa-launcher.exe" "$exe"
if [[ -n $sign_pkcs12 ]]; then
  say "signing corvessa-launcher.exe for $subject${timestamp_url:+, time-stamped by $timestamp_url}"
  timestamp=()
  [[ -z $timestamp_url ]] || timestamp=(-ts "$timestamp_url")
  osslsigncode sign -pkcs12 "$sign_pkcs12" -readpass "$sign_password_file" -h sha256 -n Corvessa \
    "${timestamp[@]}" -in "$stage/corvessa-launcher.exe" -out "$stage/$name/corvessa-launcher.exe" \
    >"$stage/sign.log" 2>&1 || { cat "$stage/sign.log"; stop "osslsigncode could not sign corvessa-launcher.exe (above)"; }
else
  mv "$stage/corvessa-launcher.exe" "$stage/$name/corvessa-launcher.exe"
fi
if [[ -n $wintun_zip ]]; then
  mv "$stage/wintun.dll" "$stage/wintun-LICENSE.txt" "$stage/$name/"
fi

# launcher.ini and the read-me, each from its template with the lines @RELAY@
# and @WINTUN@ replaced by the part for this zip, @URL@ in them by the
# relay's URL. Lines end in CR LF: Notepad on older Windows shows bare line
# feeds as one long line.
if [[ -n $relay_url ]]; then relay_part=given; else relay_part=missing; fi
if [[ -n $wintun_zip ]]; then wintun_part=bundled; else wintun_part=missing; fi
render() {  # render <template> <name of its parts>
  local line part_line part
  while IFS= read -r line; do
    case $line in
      @RELAY@) part=packaging/windows/relay/$2-$relay_part.txt ;;
      @WINTUN@) part=packaging/windows/wintun/$2-$wintun_part.txt ;;
      *)
        printf '%s\r\n' "$line"
        continue
        ;;
    esac
    while IFS= read -r part_line; do
      printf '%s\r\n' "${part_line//@URL@/"$relay_url"}"
    done <"$part"
  done <"packaging/windows/$1"
}
render launcher.ini launcher >"$stage/$name/launcher.ini"
render README.txt readme >"$stage/$name/README.txt"

mkdir -p "$out"
out=$(cd "$out" && pwd)
zip_path=$out/$name.zip
partial=$out/.$name.zip.partial
rm -f "$partial"
(cd "$stage" && zip -q -X -r "$partial" "$name")
printf '%s  %s\n' "$(sha256sum <"$partial" | cut -d' ' -f1)" "$name.zip" >"$stage/SHA256SUMS"
mv "$partial" "$zip_path"
partial=
cp "$stage/SHA256SUMS" "$out/SHA256SUMS"
shipped="the relay $relay_url"
[[ -n $relay_url ]] || shipped="no relay line (CORVESSA_NO_RELAY=1)"
if [[ -n $wintun_zip ]]; then shipped+=", with Wintun"; else shipped+=", without Wintun (CORVESSA_NO_WINTUN=1)"; fi
if [[ -n $sign_pkcs12 ]]; then shipped+=", signed"; else shipped+=", unsigned"; fi
say "wrote ${zip_path#"$root"/} for $shipped, and SHA256SUMS beside it"
unzip -l "$zip_path"
