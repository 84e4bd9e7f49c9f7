#!/usr/bin/env bash
# Runs one browser test file with node's test runner (ctest calls this; see tests.cmake).
# Installs the pinned playwright-core from package-lock.json first when it is missing or stale.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
test_file="${1:?usage: run.sh <test file>}"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "browser tests: $tool not found on PATH (scripts/install-deps installs nodejs and npm)" >&2
    exit 1
  fi
done

# Both browser tests may start at once under ctest -j: one installs, the other waits for it.
install_if_needed() {
  cd "$here"
  if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
    npm ci --no-audit --no-fund
  fi
}
export -f install_if_needed
export here
flock "$here" bash -c install_if_needed

exec "$here/support/node_test.sh" "$here/$test_file"
