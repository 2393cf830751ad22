#!/usr/bin/env bash
# The Windows build and its tests: OpenSSL cross-built once per version (and
# cached), the windows preset configured and built, then every test under
# Wine through CTest (unit tests of the portable modules, the Win32 layer,
# the shipped exe), plus the import-table check on the Linux side.
#
# Usage: scripts/test-windows.sh [extra ctest arguments]
# Environment: CORVESSA_JOBS (default 2), CORVESSA_WINDOWS_BUILD (default
# build/windows), CORVESSA_CACHE (where the OpenSSL build is kept).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CORVESSA_WINDOWS_BUILD:-build/windows}
jobs=${CORVESSA_JOBS:-2}
start=$SECONDS
# Object files are shared between build folders and machines' checkouts.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}

stamp() { echo "test-windows: $* ($((SECONDS - start)) s)"; }

for tool in x86_64-w64-mingw32-g++-posix wine; do
  command -v "$tool" >/dev/null || { echo "test-windows: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done

bash scripts/build-openssl-mingw.sh
stamp "OpenSSL ready"

cmake --preset windows -B "$build" >/dev/null
stamp "configured $build"

# Everything the windows configuration builds is a test, a helper a test
# starts, or the launcher the tests run: the relay server and the Linux
# stand-ins are not part of it.
cmake --build "$build" -j"$jobs"
stamp "built"

status=0
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600 "$@") || status=$?
stamp "tests done"
exit "$status"
