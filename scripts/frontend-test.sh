#!/usr/bin/env bash
# Runs the web interface's tests: Vitest for the rules, then the browser tests
# of the built page in Chromium against the stand-in shell. Builds the page
# first when it is not built.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
if [ ! -d node_modules ] || [ ! -f dist/index.html ]; then
  bash ../scripts/frontend-build.sh
fi
npx vitest run
node tests-browser/run.mjs
