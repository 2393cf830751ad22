#!/bin/sh
# Runs a Windows program of the build under Wine, in a prefix of the build
# tree's own: wine-run.sh <prefix folder> <program.exe> [arguments...]
#
# The prefix is made on first use, once, under a lock, so tests that CTest
# starts in parallel never race to create it. Wine's own diagnostics are
# silenced so that a test sees only what the program writes.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs (there is no network for them anyway),
# no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

if [ ! -f "$prefix/.corvessa-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  flock "$prefix.lock" sh -c '
    if [ ! -f "$WINEPREFIX/.corvessa-ready" ]; then
      wineboot --init >/dev/null 2>&1
      wineserver --wait
      touch "$WINEPREFIX/.corvessa-ready"
    fi'
fi
exec wine "$@"
