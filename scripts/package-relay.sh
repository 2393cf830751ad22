#!/usr/bin/env bash
# Builds the relay operators' Debian package:
#   build/dist/corvessa-relay_<version>_amd64.deb
# holding /usr/bin/corvessa-relay, the systemd unit corvessa-relay.service,
# its settings in /etc/default/corvessa-relay and the unit's helper. It is
# made by CPack's DEB generator from an optimised build of the relay alone
# (the relay-package preset: no launcher, no tests), so it takes a minute or
# two from cold and seconds when nothing changed.
#
# Usage: scripts/package-relay.sh [output folder]   (default: build/dist)
# Environment: CORVESSA_JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-build/dist}
jobs=${CORVESSA_JOBS:-2}
build=build/relay-package
# Object files are shared with the other build folders through ccache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=true

say() { echo "package-relay: $*"; }

for tool in cmake cpack ninja dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { say "$tool is missing (scripts/install-deps.sh)"; exit 1; }
done

say "configuring $build (release, the relay alone)"
cmake --preset relay-package >/dev/null
say "building corvessa-relay"
cmake --build "$build" --target corvessa-relay -j"$jobs"

say "packaging"
staging=$build/cpack
rm -rf "$staging"
(cd "$build" && cpack -G DEB -B "$root/$staging" >/dev/null)
deb=$(find "$staging" -maxdepth 1 -name 'corvessa-relay_*_amd64.deb' -print -quit)
[[ -n $deb ]] || { say "cpack made no corvessa-relay_*_amd64.deb"; exit 1; }
mkdir -p "$out"
mv -f "$deb" "$out/"
deb=$out/$(basename "$deb")
say "wrote ${deb#"$root"/}"
dpkg-deb -I "$deb" | sed -n '/^ [A-Z][a-z-]*:/,$p'
dpkg-deb -c "$deb" | awk '{print "  " $1, $6}'
