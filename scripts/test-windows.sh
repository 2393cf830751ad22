#!/usr/bin/env bash
# The Windows build and its tests: OpenSSL cross-built once per version (and
# cached), the windows preset configured and built, then every test under
# Wine through CTest (unit tests of the portable modules, the Win32 layer,
# the shipped exe, against the Linux relay where a test needs a real one),
# plus the import-table check on the Linux side.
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
cmake --build "$build" -j"$jobs" 2>&1 | tee "$build/build.log"
stamp "built"

# The Linux relay, the relay-package preset's (the relay alone, no tests),
# which the tests that take the launcher under Wine to a real relay start on
# loopback (CORVESSA_LINUX_RELAY in tests/windows/CMakeLists.txt).
cmake --preset relay-package >/dev/null
cmake --build build/relay-package --target corvessa-relay -j"$jobs" 2>&1 | tee -a "$build/build.log"
stamp "built the Linux relay"

# The tests' Wine server, started once before the first test and kept until
# the last one is done. Left to itself a server exits a few seconds after its
# last process, and the next test then starts a cold one that brings up
# Wine's own services (services.exe, winedevice.exe, plugplay.exe) beside the
# test's program; on a fresh prefix the first tests also followed the
# prefix's creation (wineboot) straight away. Those cold starts are where a
# test that starts a child process (PowerShell, netsh) met "Internal error".
# So: make the prefix, let that first server end, start a persistent one, and
# bring its services up with a program that does nothing.
prefix=$(pwd)/$build/wineprefix
cmake/wine-run.sh "$prefix" cmd.exe /c exit 0
WINEPREFIX=$prefix wineserver --wait
WINEPREFIX=$prefix wineserver --persistent
trap 'WINEPREFIX=$prefix wineserver --kill 2>/dev/null || true' EXIT
cmake/wine-run.sh "$prefix" cmd.exe /c exit 0
stamp "Wine ready"

status=0
log="$build/ctest.log"
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600 "$@") 2>&1 | tee "$log" || status=$?

# Now and then Wine cannot start a child process: CreateProcess fails with
# "Internal error", Wine's status for a new process that ended before its
# start-up was done. Before the server above was kept warm it was seen once in
# a few dozen runs of this suite, mostly on a fresh prefix, and never in some
# 2,700 starts in a loop under load. Should it still come, it is Wine's: a run
# with that text gets its failed tests run once more, said out loud; whatever
# fails again fails the run.
if [ "$status" -ne 0 ] && grep -qE ': Internal error.?$' "$log"; then
  total=$(sed -nE 's/.* tests? failed out of ([0-9]+).*/\1/p' "$log" | tail -n 1)
  echo "test-windows: Wine failed to start a process (\"Internal error\"); the failed tests run once more"
  status=0
  (cd "$build" && ctest --output-on-failure --timeout 600 --rerun-failed) 2>&1 | tee "$build/ctest-rerun.log" || status=$?
  # The stage's count stays the whole suite's, as the summary counts it.
  still=$(sed -nE 's/.* ([0-9]+) tests? failed out of [0-9]+.*/\1/p' "$build/ctest-rerun.log" | tail -n 1)
  still=${still:-1}
  echo "$(( (total - still) * 100 / total ))% tests passed, $still tests failed out of $total (after one rerun)"
fi
stamp "tests done"
exit "$status"
