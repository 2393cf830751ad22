#!/usr/bin/env bash
# The whole test suite, from a fresh machine: installs what is missing, then
#   1. Linux debug build under AddressSanitizer and UndefinedBehaviorSanitizer,
#      every unit, integration, CLI and (as root) network-namespace test;
#   2. the relay server and link under ThreadSanitizer;
#   3. the relay operators' Debian package, built and checked;
#   4. every fuzz target for a short bounded time (CORVESSA_FUZZ_SECONDS, default 15);
#   5. the Windows cross build, its tests under Wine, and the players' zip.
# Prints one summary line at the end and exits non-zero if anything failed.
# Stages can be picked: scripts/test.sh [linux] [tsan] [relay-package] [fuzz] [windows]
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(linux tsan relay-package fuzz windows)
want() { local s; for s in "${stages[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }

jobs=${CORVESSA_JOBS:-2}
# Build folders differ only in their path; with a common base ccache reuses
# one folder's objects in another.
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=true
fuzz_seconds=${CORVESSA_FUZZ_SECONDS:-15}
passed=0
failed=0
failed_stages=()
build_logs=()  # the compiler output of this run's builds

section() { printf '\n==== %s (%s)\n' "$1" "$(date +%H:%M:%S)"; }

# Adds the counts from a ctest log ("N% tests passed, F tests failed out of T").
count_ctest() {
  local line t f
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1)); failed_stages+=("$2 (no ctest summary)"); return
  fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + t - f))
  failed=$((failed + f))
  [ "$f" -gt 0 ] && failed_stages+=("$2")
}

run_build() {  # run_build <stage> <preset> [targets...]
  local stage=$1 preset=$2
  shift 2
  if ! cmake --preset "$preset" >"build/$preset.configure.log" 2>&1; then
    cat "build/$preset.configure.log"; failed=$((failed + 1)); failed_stages+=("$stage: configure"); return 1
  fi
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  build_logs+=("build/$preset.build.log")
  if ! cmake --build "build/$preset" -j"$jobs" "${targets[@]}" 2>&1 | tee "build/$preset.build.log"; then
    failed=$((failed + 1)); failed_stages+=("$stage: build"); return 1
  fi
}

# The builds are kept free of compiler warnings so that a new one stands out:
# the summary lists every one (ccache replays a cached object's warnings, so
# a warm build shows them too). CI, where the compiler is the one
# scripts/install-deps.sh installs, fails on them
# (CORVESSA_WARNINGS_FAIL=1); on a newcomer's machine with another compiler
# they are reported and the run goes on.
compiler_warnings() {
  [ $# -gt 0 ] || return 0
  grep -hE 'warning: .*\[-W[^]]+\]$|(^|/)ld: warning: ' "$@" 2>/dev/null | sort -u
}

# A whole run on a fresh clone leaves about 11 GiB of build folders, most of
# it the sanitizer builds' debug information. Said first, a full disk is
# not mistaken for a broken build.
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [ ${#stages[@]} -ge 5 ] && [ ! -d build/debug ] && [ "${free_kib:-0}" -lt $((12 * 1024 * 1024)) ]; then
  echo "test.sh: warning: $((${free_kib:-0} / 1024 / 1024)) GiB free in $root; a whole run needs about 12 GiB"
fi

section "dependencies"
bash scripts/install-deps.sh || { echo "installing dependencies failed"; exit 1; }
mkdir -p build

if want linux; then
  section "Linux debug build (ASan + UBSan)"
  if run_build linux debug; then
    section "Linux tests"
    (cd build/debug && ctest --output-on-failure -j"$jobs" --timeout 600) 2>&1 | tee build/debug.ctest.log
    count_ctest build/debug.ctest.log linux
  fi
fi

if want tsan; then
  section "relay under ThreadSanitizer"
  if run_build tsan tsan; then
    (cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure --timeout 600) 2>&1 | tee build/tsan.ctest.log
    count_ctest build/tsan.ctest.log tsan
  fi
fi

if want relay-package; then
  section "relay Debian package"
  build_logs+=(build/relay-package-check/package.log)
  if bash tests/relay_server/check_package.sh; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); failed_stages+=("relay package")
  fi
fi

if want fuzz; then
  section "fuzz targets, ${fuzz_seconds}s each"
  # Only the fuzz targets and what they link; the fuzz build skips tests.
  if cmake --preset fuzz >build/fuzz.configure.log 2>&1; then
    mapfile -t fuzzers < <(cmake --build build/fuzz --target help | sed -nE 's/^(fuzz_[A-Za-z0-9_]+):.*/\1/p' | sort -u)
  else
    cat build/fuzz.configure.log; fuzzers=()
  fi
  if [ ${#fuzzers[@]} -gt 0 ] && run_build fuzz fuzz "${fuzzers[@]}"; then
    for fuzzer in $(find build/fuzz/fuzz -maxdepth 2 -type f -name 'fuzz_*' -perm -u+x | sort); do
      name=$(basename "$fuzzer")
      work=build/fuzz/corpus-$name
      mkdir -p "$work"
      seeds=()
      for d in fuzz/*/corpus/"$name" fuzz/*/corpus; do [ -d "$d" ] && seeds+=("$d"); done
      if "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
           "$work" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
        echo "ok   $name ($(grep -Eo 'Done [0-9]+ runs' "build/fuzz/$name.log" | tail -n 1))"
        passed=$((passed + 1))
      else
        echo "FAIL $name"; tail -n 40 "build/fuzz/$name.log"
        failed=$((failed + 1)); failed_stages+=("fuzz: $name")
      fi
    done
  fi
fi

if want windows; then
  section "Windows cross build, tests under Wine"
  build_logs+=(build/windows/build.log)
  if bash scripts/test-windows.sh 2>&1 | tee build/windows.log; then :; fi
  count_ctest build/windows.log windows
  section "Windows release package"
  if bash tests/windows/check_package.sh; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); failed_stages+=("windows package")
  fi
fi

section "summary"
warnings=$(compiler_warnings "${build_logs[@]}")
if [ -n "$warnings" ]; then
  echo "compiler warnings ($(wc -l <<<"$warnings")):"
  echo "$warnings"
  if [ "${CORVESSA_WARNINGS_FAIL:-0}" = 1 ]; then
    failed=$((failed + 1)); failed_stages+=("compiler warnings")
  fi
fi
if [ ${#failed_stages[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${failed_stages[@]}"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
