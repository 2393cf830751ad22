#!/usr/bin/env bash
# Cross-builds OpenSSL for 64-bit Windows from Debian's own openssl source
# package, once per version, into a cache folder outside the work tree:
#
#   ${CORVESSA_CACHE:-/var/cache/corvessa}/openssl-<debian version>-mingw64
#
# The MinGW toolchain file picks the newest finished folder there. A folder
# counts as finished only when its stamp file matches the options below, so
# an interrupted or differently configured build is redone, never reused.
#
# Only Debian's archive is used: the source comes through apt, which checks
# the files against the signed archive index, and is unpacked with Debian's
# own patches applied, so the result carries Debian's security fixes.
set -euo pipefail

cache=${CORVESSA_CACHE:-/var/cache/corvessa}
suite=bookworm
jobs=${CORVESSA_JOBS:-2}
sources=/etc/apt/sources.list.d/debian.sources
twin=/etc/apt/sources.list.d/corvessa-debian-src.sources

# no-autoload-config: the launcher runs elevated and must not read an
# openssl.cnf. OpenSSL also compiles in folders it may look into at run time
# (configuration, engines, modules); Configure would make them the Linux
# prefix, which Windows reads as C:\var\cache\..., a folder any user can
# create. They are pointed into the system folder instead, which only
# administrators can write. We never use any of them: the launcher carries
# its own root certificates and loads no engine or module.
configure_options=(mingw64 no-shared no-tests no-module no-engine no-autoload-config
  --cross-compile-prefix=x86_64-w64-mingw32- --libdir=lib)
runtime_dir=C:/Windows/System32/corvessa-openssl-unused
make_dirs=(OPENSSLDIR=$runtime_dir ENGINESDIR=$runtime_dir MODULESDIR=$runtime_dir)

say() { echo "build-openssl-mingw: $*"; }

# A deb-src stanza for every deb stanza of the machine's Debian entry: same
# archive, suites, components and key.
ensure_source_entry() {
  if grep -qsE '^Types:.*\bdeb-src\b' "$sources" "$twin"; then
    return 1
  fi
  [[ -r $sources ]] || { say "no $sources to take the Debian archive from"; exit 1; }
  say "adding deb-src entry $twin (twin of $sources)"
  awk '
    /^Types:/ { print "Types: deb-src"; next }
    /^(URIs|Suites|Components|Signed-By|Architectures):/ { print; next }
    /^[[:space:]]*$/ { print ""; next }
  ' "$sources" >"$twin.tmp"
  mv "$twin.tmp" "$twin"
  return 0
}

# The source version apt would fetch, without touching the network.
source_version() {
  apt-get source --print-uris -qq "openssl/$suite" 2>/dev/null |
    sed -nE "s/^'[^']*' openssl_([^ ]+)\.dsc .*/\1/p" | head -n1
}

if ensure_source_entry; then
  say "apt-get update"
  apt-get update -qq
fi
version=$(source_version)
if [[ -z $version ]]; then
  say "source index missing or stale: apt-get update"
  apt-get update -qq
  version=$(source_version)
fi
[[ -n $version ]] || { say "apt knows no openssl source for $suite"; exit 1; }

prefix="$cache/openssl-${version//:/_}-mingw64"
stamp="$prefix/.corvessa-stamp"
want_stamp="openssl $version with Debian patches: ${configure_options[*]} ${make_dirs[*]}"

if [[ -f $stamp && $(cat "$stamp") == "$want_stamp" ]]; then
  say "cached: $prefix"
  exit 0
fi

mkdir -p "$cache"
# Several builds of the tree may start this at once; one builds, the others wait.
exec 9>"$cache/.openssl-mingw64.lock"
say "waiting for the cache lock" ; flock 9
if [[ -f $stamp && $(cat "$stamp") == "$want_stamp" ]]; then
  say "cached (built meanwhile): $prefix"
  exit 0
fi

work=$(mktemp -d "$cache/openssl-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt drops its rights to the _apt user for downloads; let it write here.
if id _apt >/dev/null 2>&1; then chown _apt "$work"; fi

say "fetching the openssl $version source through apt"
(cd "$work" && apt-get source --download-only -qq "openssl/$suite")
dsc=$(find "$work" -maxdepth 1 -name 'openssl_*.dsc' | head -n1)
[[ -n $dsc ]] || { say "no .dsc among the downloaded files"; exit 1; }

# The upstream tarball alone is not what Debian ships: Debian's security
# fixes between upstream releases live in its patch series (several CVEs in
# ASN.1 parsing, which every TLS handshake exercises). dpkg-source unpacks the
# .orig.tar.gz, checks each file against the .dsc that apt verified, and
# applies the series.
say "unpacking $(basename "$dsc") with Debian's patches"
(cd "$work" && dpkg-source -x "$dsc" src >"$work/unpack.log" 2>&1) ||
  { cat "$work/unpack.log"; exit 1; }
[[ -x $work/src/Configure ]] || { say "no Configure in the unpacked source"; exit 1; }
say "applied $(grep -c . "$work/src/debian/patches/series") Debian patches"

staging="$work/prefix"
say "configuring: ${configure_options[*]}"
(cd "$work/src" && ./Configure "${configure_options[@]}" "--prefix=$prefix" >"$work/configure.log" 2>&1) ||
  { tail -n 40 "$work/configure.log"; exit 1; }

say "building the libraries with $jobs jobs (a few minutes)"
start=$SECONDS
(cd "$work/src" && make -j"$jobs" build_libs "${make_dirs[@]}" >"$work/make.log" 2>&1) || { tail -n 60 "$work/make.log"; exit 1; }
say "built in $((SECONDS - start)) s"

# Install into a staging folder and move it into place in one step, so no
# reader ever sees half a prefix.
(cd "$work/src" && make install_dev DESTDIR="$staging" >"$work/install.log" 2>&1) ||
  { tail -n 40 "$work/install.log"; exit 1; }
rm -rf "$prefix"
mv "$staging$prefix" "$prefix"
echo "$want_stamp" >"$stamp"
say "installed: $prefix"
