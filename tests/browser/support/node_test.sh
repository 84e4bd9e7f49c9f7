#!/usr/bin/env bash
# node's test runner on one test file, with a time limit past which a test fails instead of hanging
# (both run.sh use it). node 20.11 and later take the limit per test (--test-timeout); Debian 12's
# node 18 knows no such option, so there coreutils' timeout ends the whole run at the same limit.
# Usage: node_test.sh <test file>
set -euo pipefail
test_file="${1:?usage: node_test.sh <test file>}"

test_timeout_seconds=120
# After the polite SIGTERM, how long node may take to close its browser before it is killed.
kill_after_seconds=10

if node --help | grep -q -- '--test-timeout='; then
  exec node --test --test-timeout="$((test_timeout_seconds * 1000))" "$test_file"
fi
exec timeout --kill-after="$kill_after_seconds" "$test_timeout_seconds" node --test "$test_file"
