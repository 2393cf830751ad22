#!/usr/bin/env bash
# The default mode's play session with a real adapter: quick_session_tests
# run inside a network namespace of this script's own, where the relay it
# starts listens on the namespace's loopback and the adapter comes and goes.
source "$(dirname "$0")/../e2e/netns_lib.sh"
: "${SESSION_TESTS:?path of quick_session_tests}"

ns="$TAG-quick"
make_namespace "$ns"

say "quick mode plays in $ns"
status=0
in_ns "$ns" env CORVESSA_TEST_NETNS="$ns" WINTUN="$WINTUN" "$SESSION_TESTS" \
	--gtest_filter='QuickSessionInNamespace.*' >"$SCRATCH/session.out" 2>&1 || status=$?
cat "$SCRATCH/session.out"
((status == 0)) || die "quick_session_tests failed in the namespace"
# Inside the namespace nothing may be skipped.
expect_no_match "$SCRATCH/session.out" '^\[  SKIPPED \]'
expect_match "$SCRATCH/session.out" '^\[       OK \] QuickSessionInNamespace\.'
expect_no_adapter "$ns"
