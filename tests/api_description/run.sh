#!/usr/bin/env bash
# Runs one API description test (ctest calls this; see tests.cmake):
#   run.sh lint [document]   Redocly's linter over docs/<document> (openapi.yaml unless named), with
#                            the rules in redocly.yaml
#   run.sh <file>.test.mjs   one node test file of this folder
# Installs the packages pinned in package-lock.json first when they are missing or stale.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repository="$(cd "$here/../.." && pwd)"
what="${1:?usage: run.sh lint [document] | run.sh <test file>}"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "API description tests: $tool not found on PATH (scripts/install-deps installs nodejs and npm)" >&2
    exit 1
  fi
done

# The tests may start at once under ctest -j: one installs, the others wait for it.
# No package here needs an install script, and one (a dependency of swagger-ui-dist) would only
# try to reach the network, so none runs.
install_if_needed() {
  cd "$here"
  if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
    npm ci --no-audit --no-fund --ignore-scripts
  fi
}
export -f install_if_needed
export here
flock "$here" bash -c install_if_needed

# The linter sends no usage data and looks for no newer version of itself.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true

if [[ "$what" == lint ]]; then
  exec node "$here/node_modules/@redocly/cli/bin/cli.js" lint --config "$here/redocly.yaml" --format=stylish \
    "$repository/docs/${2:-openapi.yaml}"
fi

exec "$here/../browser/support/node_test.sh" "$here/$what"
