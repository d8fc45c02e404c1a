#!/usr/bin/env bash
# Runs the web interface's tests: Vitest for the rules, then the browser tests
# of the built page in Chromium against the stand-in shell. Builds the page
# first when it is not built.
set -euo pipefail
# Called from a build tree (as scripts/test.sh does), the screenshots go to its
# artifacts/page-browser folder; PAGE_ARTIFACTS names another folder.
if [ -z "${PAGE_ARTIFACTS:-}" ] && [ -f CMakeCache.txt ]; then
  export PAGE_ARTIFACTS="$PWD/artifacts/page-browser"
fi
cd "$(dirname "$0")/../frontend"
if [ ! -d node_modules ] || [ ! -f dist/index.html ]; then
  bash ../scripts/frontend-build.sh
fi
npx vitest run
node tests-browser/run.mjs
