#!/bin/sh
# Runs a Windows program of the build under Wine, in a prefix of the build
# tree's own: wine-run.sh <prefix folder> <program.exe> [arguments...]
#
# The prefix is made on first use, once, under a lock, so tests that CTest
# starts in parallel never race to create it. Wine's own diagnostics are
# silenced so that a test sees only what the program writes.
#
# Wine links the user's Documents, Desktop and the like to the Unix home
# folder. Tests write game settings under Documents, so those links are
# replaced with folders inside the prefix: nothing a test does may land in
# the home folder of whoever runs the tests.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs (there is no network for them anyway),
# no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

if [ ! -f "$prefix/.corvessa-sandboxed" ]; then
  mkdir -p "$(dirname "$prefix")"
  flock "$prefix.lock" sh -c '
    if [ ! -f "$WINEPREFIX/.corvessa-sandboxed" ]; then
      if [ ! -f "$WINEPREFIX/.corvessa-ready" ]; then
        wineboot --init >/dev/null 2>&1
        wineserver --wait
        touch "$WINEPREFIX/.corvessa-ready"
      fi
      for link in "$WINEPREFIX"/drive_c/users/*/*; do
        if [ -L "$link" ]; then
          rm "$link"
          mkdir "$link"
        fi
      done
      touch "$WINEPREFIX/.corvessa-sandboxed"
    fi'
fi
exec wine "$@"
